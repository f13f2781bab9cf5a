# bash completion for kess: its commands, each command's options (read from
# `kess COMMAND --help`, so they are always the program's own), the values
# of options that list them, files where a file goes, and the titles of a
# vault's entries where a command takes an ENTRY. Titles are listed only
# when the vault can be read without asking: with --password-file FILE on
# the line, or KESS_PASSWORD_FILE set. A completion never prompts.

# The commands that take an ENTRY after VAULT.
_kess_entry_commands=" show clip edit rm totp restore attach attachment detach "

# A path as typed, with a leading ~/ made the home folder, since the word
# reaches the completion before the shell expands it.
_kess_path() {
  if [[ $1 == "~/"* ]]; then
    printf '%s\n' "$HOME/${1#"~/"}"
  else
    printf '%s\n' "$1"
  fi
}

_kess() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local kess
  kess=$(type -P -- "${COMP_WORDS[0]}") || kess=${COMP_WORDS[0]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$kess" --help 2>/dev/null </dev/null |
      sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  local command=${COMP_WORDS[1]}
  local help
  help=$("$kess" "$command" --help 2>/dev/null </dev/null) || return
  # Options, and those that take a value: "--name VALUE" in the help.
  local options valued
  options=$(sed -n 's/^  \(-h,\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' <<<"$help")
  valued=" $(sed -n 's/^  \(--[a-z0-9-]*\) [A-Z].*/\1/p' <<<"$help" | tr '\n' ' ') "

  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  if ((COMP_CWORD > 2)) && [[ $valued == *" $prev "* ]]; then
    local choices
    choices=$(sed -n "s/^  $prev [A-Z]*:{\([^}]*\)}.*/\1/p" <<<"$help" | tr ',' ' ')
    if [[ -n $choices ]]; then
      COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    elif [[ $prev == *-file || $prev == --base ]]; then
      COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  # The words before this one that are not options or their values.
  local positional=() password_file=${KESS_PASSWORD_FILE-} i word
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --password-file ]]; then
      password_file=${COMP_WORDS[i + 1]}
    fi
    if [[ $valued == *" $word "* ]]; then
      ((i++))
    elif [[ $word != -* ]]; then
      positional+=("$word")
    fi
  done

  if ((${#positional[@]} == 1)) && [[ $_kess_entry_commands == *" $command "* ]]; then
    [[ -n $password_file ]] || return
    local title quoted
    while IFS= read -r title; do
      quoted=$(printf '%q' "$title")
      if [[ $title == "$cur"* || $quoted == "$cur"* ]]; then
        COMPREPLY+=("$quoted")
      fi
    done < <("$kess" complete-titles "$(_kess_path "${positional[0]}")" \
      --password-file "$(_kess_path "$password_file")" 2>/dev/null </dev/null)
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -o filenames -F _kess kess

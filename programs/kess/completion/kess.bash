# bash completion for kess: its commands, each command's options (read from
# `kess COMMAND --help`, so they are always the program's own), the values
# of options that list them, files where a file goes, and the titles of a
# vault's entries (the vault on the line, else the default vault) where a
# command takes an ENTRY (those in the trash for restore and --trash, the
# others otherwise). Titles are listed only when the vault can be read
# without asking: from the kess agent when it holds the vault unlocked,
# else with --password-file FILE on the line, or KESS_PASSWORD_FILE set.
# A completion never prompts.

# The commands that take an ENTRY, after VAULT when VAULT is given.
_kess_entry_commands=" show clip edit rm totp restore attach attachment detach "

# The variable $1 set to the path $2 as typed, with a leading ~/ made the
# home folder, since the word reaches the completion before the shell
# expands it. Set in place: a TAB forks only kess itself.
_kess_path() {
  if [[ $2 == "~/"* ]]; then
    printf -v "$1" '%s' "$HOME/${2#"~/"}"
  else
    printf -v "$1" '%s' "$2"
  fi
}

# File names that start with $1, but for the lock files that kess keeps
# beside each vault (VAULT.lock), which no command takes.
_kess_files() {
  local file
  while IFS= read -r file; do
    [[ $file == *.lock ]] || COMPREPLY+=("$file")
  done < <(compgen -f -- "$1")
}

_kess() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local kess
  _kess_path kess "${COMP_WORDS[0]}"
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    local commands
    commands=$(command "$kess" --help 2>/dev/null </dev/null |
      sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  local command=${COMP_WORDS[1]}
  local help
  help=$(command "$kess" "$command" --help 2>/dev/null </dev/null) || return
  # Options, those that take a value ("--name VALUE" in the help), and the
  # choices of the one before this word ("--name {a,b}").
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local options=() valued=" " choices="" line
  local pattern='^  (-h,)?(--[a-z0-9-]+)( ([A-Z{][^ ]*))?'
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] || continue
    options+=("${BASH_REMATCH[2]}")
    if [[ -n ${BASH_REMATCH[4]} ]]; then
      valued+="${BASH_REMATCH[2]} "
      if [[ ${BASH_REMATCH[2]} == "$prev" && ${BASH_REMATCH[4]} == "{"*"}" ]]; then
        choices=${BASH_REMATCH[4]:1:-1}
        choices=${choices//,/ }
      fi
    fi
  done <<<"$help"

  if ((COMP_CWORD > 2)) && [[ $valued == *" $prev "* ]]; then
    if [[ -n $choices ]]; then
      COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    elif [[ $prev == *-file || $prev == --base ]]; then
      _kess_files "$cur"
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
    return
  fi

  # The words before this one that are not options or their values.
  local positional=() password_file=${KESS_PASSWORD_FILE-} vault_option="" i word
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --password-file ]]; then
      password_file=${COMP_WORDS[i + 1]}
    elif [[ $word == --vault ]]; then
      vault_option=${COMP_WORDS[i + 1]}
    fi
    if [[ $valued == *" $word "* ]]; then
      ((i++))
    elif [[ $word != -* ]]; then
      positional+=("$word")
    fi
  done

  # Where the ENTRY goes: first, with --vault or the default vault; after
  # the first word when that word is a vault file. kess itself goes by the
  # count of words, which a completion cannot know before they are typed.
  local vault_args=() entry_at=0
  if [[ -n $vault_option ]]; then
    _kess_path vault_option "$vault_option"
    vault_args=(--vault "$vault_option")
  elif ((${#positional[@]} >= 1)); then
    local first
    _kess_path first "${positional[0]}"
    if [[ -f $first ]]; then
      vault_args=("$first")
      entry_at=1
    fi
  fi
  if ((${#positional[@]} == entry_at)) && [[ $_kess_entry_commands == *" $command "* ]]; then
    # A vault may go here too: a word that looks like a path is one.
    if ((entry_at == 0)) && [[ -z $vault_option ]] && [[ -z $password_file || $cur == */* ]]; then
      _kess_files "$cur"
      [[ $cur == */* ]] && return
    fi
    # The entries the command looks among: restore and --trash look in the
    # trash, every other lookup among the live entries.
    local trash=() password_args=()
    if [[ $command == restore || " ${COMP_WORDS[*]:2:COMP_CWORD-2} " == *" --trash "* ]]; then
      trash=(--trash)
    fi
    # Without a password file only an agent that holds the vault answers;
    # with neither, complete-titles fails at once and nothing is offered.
    if [[ -n $password_file ]]; then
      _kess_path password_file "$password_file"
      password_args=(--password-file "$password_file")
    fi
    # mapfile reads the titles in blocks (read -r reads a pipe a byte at a
    # time), and one printf quotes them all: no subshell and no command run
    # per title. Titles hold no control characters, so each quoted one is
    # one line, split here at newlines alone and with no file name
    # expansion (a here-string would write a temporary file each TAB).
    local titles=() quoted=() joined i
    mapfile -t titles < <(command "$kess" complete-titles "${vault_args[@]}" \
      "${password_args[@]}" "${trash[@]}" 2>/dev/null </dev/null)
    ((${#titles[@]})) || return
    printf -v joined '%q\n' "${titles[@]}"
    local IFS=$'\n' -
    set -f
    quoted=($joined)
    if [[ -z $cur ]]; then
      COMPREPLY+=("${quoted[@]}")
      return
    fi
    for i in "${!titles[@]}"; do
      if [[ ${titles[i]} == "$cur"* || ${quoted[i]} == "$cur"* ]]; then
        COMPREPLY+=("${quoted[i]}")
      fi
    done
    return
  fi
  _kess_files "$cur"
}

complete -o filenames -F _kess kess

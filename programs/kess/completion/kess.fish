# fish completion for kess: its commands, each command's options (read from
# `kess COMMAND --help`, so they are always the program's own), the values
# of options that list them, files where a file goes (never the lock files
# kess keeps beside each vault), and the titles of a vault's entries (the
# vault on the line, else the default vault) where a command takes an
# ENTRY (those in the trash for restore and --trash, the others otherwise).
# Titles are listed only when the vault can be read without asking: from
# the kess agent when it holds the vault unlocked, else with --password-file
# FILE on the line, or KESS_PASSWORD_FILE set. A completion never prompts.

# A path as typed, with a leading ~/ made the home folder.
function __kess_path
    string replace -r '^~/' "$HOME/" -- $argv[1]
end

function __kess_files
    __fish_complete_path $argv[1] | string match -v -r '\.lock(\t.*)?$'
end

function __kess_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l kess $words[1]
    if test (count $words) -eq 1
        $kess --help 2>/dev/null </dev/null |
            sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\)  *\(.*\)/\1\t\2/p'
        string match -- '-*' $current >/dev/null; and printf '%s\n' --help --version
        return
    end

    set -l command $words[2]
    set -l help ($kess $command --help 2>/dev/null </dev/null); or return
    # Options, and those that take a value: "--name VALUE" in the help.
    set -l options (printf '%s\n' $help | sed -n 's/^  \(-h,\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p')
    set -l valued (printf '%s\n' $help | sed -n 's/^  \(--[a-z0-9-]*\) [A-Z{].*/\1/p')

    set -l prev $words[-1]
    if test (count $words) -gt 2; and contains -- $prev $valued
        set -l choices (printf '%s\n' $help | sed -n "s/^  $prev {\([^}]*\)}.*/\1/p" | string split ,)
        if set -q choices[1]
            printf '%s\n' $choices
        else if string match -q -- '*-file' $prev; or test $prev = --base
            __kess_files $current
        end
        return
    end
    if string match -q -- '-*' $current
        printf '%s\n' $options
        return
    end

    # The words before this one that are not options or their values.
    set -l positional
    set -l password_file $KESS_PASSWORD_FILE
    set -l vault_option
    set -l trash
    set -l skip 0
    for i in (seq 3 (count $words))
        set -l word $words[$i]
        if test $skip -eq 1
            set skip 0
            continue
        end
        if test "$word" = --password-file; and test $i -lt (count $words)
            set password_file $words[(math $i + 1)]
        end
        if test "$word" = --vault; and test $i -lt (count $words)
            set vault_option $words[(math $i + 1)]
        end
        if test "$word" = --trash
            set trash --trash
        end
        if contains -- $word $valued
            set skip 1
        else if not string match -q -- '-*' $word
            set -a positional $word
        end
    end

    # Where the ENTRY goes: first, with --vault or the default vault; after
    # the first word when that word is a vault file. kess itself goes by the
    # count of words, which a completion cannot know before they are typed.
    set -l vault_args
    set -l entry_at 0
    if test -n "$vault_option"
        set vault_args --vault (__kess_path $vault_option)
    else if set -q positional[1]; and test -f (__kess_path $positional[1])
        set vault_args (__kess_path $positional[1])
        set entry_at 1
    end
    if test (count $positional) -eq $entry_at; and contains -- $command show clip edit rm totp restore
        # A vault may go here too: a word that looks like a path is one.
        if test $entry_at -eq 0; and test -z "$vault_option"
            if test -z "$password_file"; or string match -q -- '*/*' $current
                __kess_files $current
                return
            end
        end
        # Without a password file only an agent that holds the vault
        # answers; with neither, complete-titles fails at once.
        set -l password_args
        test -n "$password_file"; and set password_args --password-file (__kess_path $password_file)
        test $command = restore; and set trash --trash
        $kess complete-titles $vault_args $password_args $trash 2>/dev/null </dev/null
        return
    end
    __kess_files $current
end

complete -c kess -f -a '(__kess_complete)'

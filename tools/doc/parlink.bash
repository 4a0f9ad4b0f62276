# Bash completion for the parlink tool: subcommands, options, and file
# names where a subcommand or option takes a file.  Installed as
# share/bash-completion/completions/parlink.
_parlink() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local subcommands="send recv put get command prompt peer monitor check status serve ls push pull mkdir quit mount umount help"
    local options="--port --card --timeout --wait --size --quiet --progress --vcd --to --no-clobber --read-only --umask --max-entries --foreground --help --version -q -h"

    case $prev in
        --port) COMPREPLY=($(compgen -W "0 1 2" -- "$cur")); return ;;
        --timeout | --wait | --size) COMPREPLY=(); return ;;
        --vcd) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --to) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    esac

    # The subcommand given so far, if any.
    local i subcommand=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --port | --timeout | --wait | --size | --vcd | --to) ((i++)) ;;
            -*) ;;
            *) subcommand=${words[i]}; break ;;
        esac
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $subcommand in
        "") COMPREPLY=($(compgen -W "$subcommands" -- "$cur")) ;;
        send | recv | push) COMPREPLY=($(compgen -f -- "$cur")) ;;
        serve | mount | umount) COMPREPLY=($(compgen -d -- "$cur")) ;;
        help) COMPREPLY=($(compgen -W "$subcommands" -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _parlink parlink

# Bash completion for the parlink tool: subcommands, options, and file
# names where a subcommand or option takes a file.  Installed as
# share/bash-completion/completions/parlink.
# Paths of the serving end, from a `parlink ls` of the folder typed so
# far (with "folders", only its folders); a server that does not answer
# within a second or two adds nothing.
_parlink_remote() {
    local folder="" listed name
    [[ $cur == */* ]] && folder=${cur%/*}/
    listed=$(timeout 3 parlink --quiet --timeout 1 ls "${folder:-.}" 2>/dev/null) || return
    COMPREPLY=()
    while IFS= read -r name; do
        [[ $1 == folders && $name != */ ]] && continue
        [[ $folder$name == "$cur"* ]] && COMPREPLY+=("$folder$name")
    done <<<"$listed"
    # A folder goes on with its content, not with a space.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
}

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
    local subcommands="send recv put get command prompt peer monitor check status serve ls push pull mkdir rm rmdir mv cp df quit mount umount net help"
    local options="--port --card --timeout --wait --size --quiet --progress --vcd --to --no-clobber --read-only --umask --max-entries --dry-run --verbose --exclude --delete --links=follow --links=skip --foreground --address --peer --mtu --name --help --version -q -h -n -v -r -R -f -l -p"

    case $prev in
        --port) COMPREPLY=($(compgen -W "0 1 2" -- "$cur")); return ;;
        --timeout | --wait | --size | --exclude | --address | --peer | --mtu | --name) COMPREPLY=(); return ;;
        --links) COMPREPLY=($(compgen -W "follow skip" -- "$cur")); return ;;
        --vcd) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --to) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    esac

    # The subcommand given so far, if any.
    local i subcommand=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --port | --timeout | --wait | --size | --vcd | --to | --exclude | --address | --peer | --mtu | --name) ((i++)) ;;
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
        ls | pull | rm | rmdir | mv | cp | df) _parlink_remote ;;
        mkdir) _parlink_remote folders ;;
        serve | mount | umount) COMPREPLY=($(compgen -d -- "$cur")) ;;
        help) COMPREPLY=($(compgen -W "$subcommands" -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _parlink parlink

# bash completion for quillo: subcommands, options, and the COM ports and drive letters of the
# device maps (asked of "quillo complete-targets", which reads the same maps as quillo itself).

_quillo_targets()
{
    quillo complete-targets "$1" 2>/dev/null
}

_quillo()
{
    local cur prev words cword
    _init_completion -n : || return

    local commands="status drives ports list install remove info pack doctor serve files get put rm mkdir rmdir mv cp backup restore verify"
    local global="-v --verbose -q --quiet --baud --json --version -h --help"

    # The subcommand is the first word that is not a global option or its value.
    local i cmd="" args=0
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
        --baud) ((i++)) ;;
        -*) ;;
        *)
            if [[ -z $cmd ]]; then
                cmd=${words[i]}
            else
                ((args++))
            fi
            ;;
        esac
    done

    if [[ $prev == --baud ]]; then
        COMPREPLY=($(compgen -W "115200 57600 38400 19200 9600 7200 4800 3600 2400 1200 300" -- "$cur"))
        return
    fi
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands $global" -- "$cur"))
        return
    fi

    local opts=""
    case $cmd in
    list) opts="-l --long" ;;
    install) opts="-y --yes -n --no --dry-run --all" ;;
    remove) opts="--dry-run" ;;
    pack) opts="-o --output" ;;
    serve) opts="-d --drive --free --log --keep --no-robust --baud --timeout" ;;
    files) opts="-l --long -r --recursive" ;;
    get | put) opts="-r --recursive -f --force" ;;
    mv | cp) opts="-f --force" ;;
    backup) opts="-i --incremental" ;;
    restore) opts="--dry-run -f --force" ;;
    verify) opts="--content" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts $global" -- "$cur"))
        return
    fi

    if ((args == 0)); then
        case $cmd in
        list | install | remove | verify)
            COMPREPLY=($(compgen -W "$(_quillo_targets --all)" -- "$cur"))
            __ltrim_colon_completions "$cur"
            return
            ;;
        drives | doctor | files | get | put | rm | mkdir | rmdir | mv | cp | backup | restore | serve)
            COMPREPLY=($(compgen -W "$(_quillo_targets --ports)" -- "$cur"))
            __ltrim_colon_completions "$cur"
            return
            ;;
        esac
    fi
    case $cmd in
    install | info | verify) _filedir '@(tpk|tpx|TPK|TPX)' ;;
    pack) [[ $prev == -o || $prev == --output ]] && _filedir '@(tpk|tpx)' || _filedir ini ;;
    put | get) _filedir ;;
    backup | restore) _filedir -d ;;
    esac
}
complete -F _quillo quillo

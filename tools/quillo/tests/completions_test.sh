#!/usr/bin/env bash
# Checks the shell completions against the real quillo: bash completes subcommands, options and
# the targets of the device maps; zsh and fish load their files and fish completes the same.
# Usage: completions_test.sh SHELL QUILLO_BINARY COMPLETIONS_DIR
set -u
shell=$1 quillo=$2 dir=$3
export PATH="$(dirname "$quillo"):$PATH"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillo-comp-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" QUILLO_DRIVES="F=$work" QUILLO_PORTS="COM3=/dev/null;COM1=$work/none;COM2=$work/none"
for n in 4 5 6 7 8 9; do QUILLO_PORTS+=";COM$n=$work/none"; done
fail=0
expect() { # what, got, wanted word
    if [[ " $2 " != *" $3 "* ]]; then
        echo "FAIL: $1: '$3' not in: $2"
        fail=1
    fi
}
case $shell in
bash)
    if [[ ! -r /usr/share/bash-completion/bash_completion ]]; then
        echo "bash-completion is not installed"; exit 77
    fi
    source /usr/share/bash-completion/bash_completion
    source "$dir/quillo.bash"
    t() {
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        COMPREPLY=(); _quillo; echo "${COMPREPLY[*]}"
    }
    expect "subcommands" "$(t quillo ba)" backup
    expect "subcommands" "$(t quillo re)" restore
    expect "ports" "$(t quillo backup '')" COM3
    expect "targets" "$(t quillo list '')" F:
    expect "targets" "$(t quillo verify '')" COM3
    expect "options" "$(t quillo backup COM3 --i)" --incremental
    expect "options" "$(t quillo files COM3 -)" --recursive
    expect "global options" "$(t quillo --baud 9600 --j)" --json
    expect "subcommands" "$(t quillo doc)" doctor
    # Every subcommand quillo has is offered.
    for sub in $("$quillo" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
        expect "every subcommand" "$(t quillo '')" "$sub"
    done
    [[ "$(t quillo backup '')" != *F:* ]] || { echo "FAIL: a card drive offered to backup"; fail=1; }
    ;;
zsh)
    command -v zsh >/dev/null || { echo "zsh is not installed"; exit 77; }
    zsh -n "$dir/_quillo" || fail=1
    zsh -c "autoload -Uz compinit && compinit -u -d '$work/zcomp' && fpath=('$dir' \$fpath) && autoload -Uz _quillo && whence -w _quillo" \
        | grep -q function || { echo "FAIL: zsh does not load _quillo"; fail=1; }
    ;;
fish)
    command -v fish >/dev/null || { echo "fish is not installed"; exit 77; }
    got=$(fish -c "source '$dir/quillo.fish'; complete -C 'quillo backup '" | cut -f1 | tr '\n' ' ')
    expect "fish ports" "$got" COM3
    got=$(fish -c "source '$dir/quillo.fish'; complete -C 'quillo list '" | cut -f1 | tr '\n' ' ')
    expect "fish targets" "$got" F:
    got=$(fish -c "source '$dir/quillo.fish'; complete -C 'quillo ver'" | cut -f1 | tr '\n' ' ')
    expect "fish subcommands" "$got" verify
    ;;
esac
exit $fail

# bash completion for quarnel and quarnel-mcp                     -*- shell-script -*-
# Installed as share/bash-completion/completions/quarnel and .../quarnel-mcp; it also
# works when sourced on its own, without the bash-completion package.
#
# Profiles live in the keyring and cannot be listed without unlocking it, so only
# "default" is offered for --profile.

# The words of the command line up to the cursor, split at blanks only (COMP_WORDS
# is also split at "=" and ":", which would tear URLs apart). The last word is the
# one being completed, empty after a blank. Sets the caller's words, cword, cur and
# prev, which the caller declares local.
_quarnel_line_words() {
    local line=${COMP_LINE:0:COMP_POINT}
    read -r -a words <<<"$line"
    if [[ -z $line || $line == *[[:blank:]] ]]; then
        words+=("")
    fi
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
    prev=""
    ((cword > 0)) && prev=${words[cword - 1]}
    return 0
}

# Offers the words of $1 that begin with $2.
_quarnel_offer() {
    local IFS=$' \t\n'
    COMPREPLY+=($(compgen -W "$1" -- "$2"))
}

# Offers files (directories only when $2 is -d) that begin with $1.
_quarnel_offer_files() {
    if declare -F _filedir >/dev/null 2>&1; then
        local cur=$1
        _filedir ${2-}
        return
    fi
    local IFS=$'\n'
    if [[ ${2-} == -d ]]; then
        COMPREPLY+=($(compgen -d -- "$1"))
    else
        COMPREPLY+=($(compgen -f -- "$1"))
    fi
    compopt -o filenames 2>/dev/null
}

# Completes the value of an option, named without dashes.
# Usage: _quarnel_value NAME VALUE
_quarnel_value() {
    case $1 in
        profile) _quarnel_offer "default" "$2" ;;
        data-file) _quarnel_offer_files "$2" ;;
        file-root) _quarnel_offer_files "$2" -d ;;
        file)
            # field=/path: the path after the first "=".
            if [[ $2 == *=* ]]; then
                _quarnel_offer_files "${2#*=}"
            fi
            ;;
    esac
}

# The name of an option word without its one or two dashes and any "=value".
_quarnel_option_name() {
    local name=${1%%=*}
    name=${name#-}
    printf '%s' "${name#-}"
}

# Completes the word being typed ($1), after the option $2 of a set whose options
# taking a value are $3, or among that set's options $4.
_quarnel_options() {
    local cur=$1 prev=$2 valued=$3 options=$4 name
    if [[ $cur == -*=* ]]; then
        # bash replaces only what follows the last "=", so offer bare values.
        name=$(_quarnel_option_name "$cur")
        [[ " $valued " == *" --$name "* ]] && _quarnel_value "$name" "${cur#*=}"
        return 0
    fi
    name=$(_quarnel_option_name "$prev")
    if [[ $prev == -* && $prev != *=* && " $valued " == *" --$name "* ]]; then
        _quarnel_value "$name" "$cur"
        return 0
    fi
    if [[ $cur == -* ]]; then
        _quarnel_offer "$options" "$cur"
        return 0
    fi
    return 1
}

_quarnel() {
    COMPREPLY=()
    local -a words
    local cword cur prev
    _quarnel_line_words

    local global_valued="--base-url --profile"
    # The global options: up to the first word that is not one.
    local i=1
    while ((i < cword)); do
        case ${words[i]} in
            --) i=$((i + 1)); break ;;
            --help | --version) break ;;
            --base-url | -base-url | --profile | -profile) i=$((i + 2)) ;;
            -?*) i=$((i + 1)) ;;
            *) break ;;
        esac
    done
    if ((i >= cword)); then
        _quarnel_options "$cur" "$prev" "$global_valued" "--base-url --profile --help --version" ||
            _quarnel_offer "help version services quote call orders payments signer doctor" "$cur"
        return 0
    fi

    local command=${words[i]} sub=""
    ((i + 1 < cword)) && sub=${words[i + 1]}
    local position=$((cword - i)) # 1 for the word right after the command
    case $command in
        services)
            if ((position == 1)); then
                _quarnel_offer "search describe" "$cur"
            elif [[ $sub == search ]]; then
                _quarnel_options "$cur" "$prev" "--limit" "--limit"
            fi
            ;;
        orders)
            ((position == 1)) && _quarnel_offer "get" "$cur"
            ;;
        payments)
            if ((position == 1)); then
                _quarnel_offer "list reconcile" "$cur"
            elif [[ $sub == list ]]; then
                _quarnel_options "$cur" "$prev" "--since --journal" "--since --journal"
            elif [[ $sub == reconcile ]]; then
                _quarnel_options "$cur" "$prev" "--rpc --journal" "--rpc --journal"
            fi
            ;;
        signer)
            if ((position == 1)); then
                _quarnel_offer "import status delete" "$cur"
            elif [[ $sub == delete ]]; then
                _quarnel_options "$cur" "$prev" "" "--yes"
            fi
            ;;
        call)
            # The service reference comes first, then the options.
            if ((position > 1)); then
                local valued="--data --data-file --file --idempotency-key --max-amount-atomic"
                valued+=" --journal --budget-key"
                _quarnel_options "$cur" "$prev" "$valued" "$valued --yes"
            fi
            ;;
    esac
    return 0
}

_quarnel_mcp() {
    COMPREPLY=()
    local -a words
    local cword cur prev
    _quarnel_line_words
    local valued="--base-url --profile --file-root --journal --budget-key"
    # The operator's guards.
    valued+=" --max-amount-atomic-per-call --budget-atomic --budget-window --allow-service"
    valued+=" --allow-pay-to --allow-asset --max-paid-calls-per-minute --pause-after-failures"
    valued+=" --confirm-above-atomic"
    _quarnel_options "$cur" "$prev" "$valued" "$valued --version --help"
    return 0
}

complete -F _quarnel quarnel
complete -F _quarnel_mcp quarnel-mcp

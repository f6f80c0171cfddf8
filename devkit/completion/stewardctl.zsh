#compdef stewardctl
# zsh completion for stewardctl: commands, each command's options, --until states, files for
# apply and diff, and instance names and UUIDs (from stewardctl completion names) elsewhere;
# compadd quotes what it inserts.
_stewardctl() {
  local -a commands options names
  commands=(apply diff delete list show status watch eids example completion help)
  local cmd i
  for ((i = 2; i < CURRENT; i++)); do
    case ${words[i]} in
      --until | --timeout | --image) ((i++)) ;;
      -*) ;;
      *) cmd=${words[i]}; break ;;
    esac
  done
  case ${words[CURRENT-1]} in
    --until) compadd -- running stopped installed gone; return ;;
    --timeout) return ;;
    --image) _files; return ;;
  esac
  if [[ -z $cmd ]]; then
    if [[ ${words[CURRENT]} == -* ]]; then compadd -- --help --version; else compadd -- $commands; fi
    return
  fi
  case $cmd in
    apply) options=(--dry-run --allow-unknown) ;;
    diff) options=(--allow-unknown) ;;
    delete) options=(--wait --timeout) ;;
    list | show | status | eids) options=(--json) ;;
    watch) options=(--until --timeout) ;;
    example) options=(--image) ;;
  esac
  if [[ ${words[CURRENT]} == -* ]]; then
    compadd -- $options --help
    return
  fi
  case $cmd in
    apply | diff) _files ;;
    show | delete | watch)
      names=(${(f)"$(stewardctl completion names 2>/dev/null)"})
      compadd -- $names
      ;;
    help) compadd -- $commands ;;
    completion) compadd -- bash zsh fish ;;
  esac
}

# Loaded from fpath the file is the function's body; sourced, it registers the function.
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _stewardctl "$@"
else
  compdef _stewardctl stewardctl
fi

# bash completion for stewardctl: commands, each command's options, --until states, files for
# apply and diff, and instance names and UUIDs (from stewardctl completion names) elsewhere,
# quoted where they hold blanks or other characters the shell would take apart.
_stewardctl_instances() {
  local cur=$1 name
  # The word as typed may carry the quoting of an earlier completion: compare it unquoted.
  cur=${cur#[\"\']}
  cur=${cur//\\/}
  while IFS= read -r name; do
    # Compared as text: a name is never expanded by the shell.
    if [[ $name == "$cur"* ]]; then COMPREPLY+=("$(printf '%q' "$name")"); fi
  done < <(stewardctl completion names 2>/dev/null)
}

_stewardctl() {
  local cur prev cmd i
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="apply diff delete list show status watch eids example completion help"
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --until | --timeout | --image) ((i++)) ;;
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --until) COMPREPLY=($(compgen -W "running stopped installed gone" -- "$cur")); return ;;
    --timeout) return ;;
    --image) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [ -z "$cmd" ]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local options=""
  case $cmd in
    apply) options="--dry-run --allow-unknown" ;;
    diff) options="--allow-unknown" ;;
    delete) options="--wait --timeout" ;;
    list | show | status | eids) options="--json" ;;
    watch) options="--until --timeout" ;;
    example) options="--image" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi
  case $cmd in
    apply | diff) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
    show | delete | watch) _stewardctl_instances "$cur" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    completion) COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")) ;;
  esac
}
complete -F _stewardctl stewardctl

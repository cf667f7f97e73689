# bash completion for veltctl: commands, their options, and the values that
# have a fixed set (the notify wish, config get|set, the crypto operations).
#   source tools/veltctl/veltctl.bash    (or install it as
#   /usr/share/bash-completion/completions/veltctl)
_veltctl() {
  local cur prev command word
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  local commands="send receive status queues config connect disconnect log monitor verify crypto help"
  local global="--bus --system --host --json --help"
  command=""
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case " $commands " in *" $word "*) command="$word"; break ;; esac
  done
  case "$prev" in
    --notify) COMPREPLY=($(compgen -W "none sent delivered all" -- "$cur")); return ;;
    --keys|--log) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --out) { [ "$command" = crypto ] || [ "$command" = verify ]; } && COMPREPLY=($(compgen -f -- "$cur")) ||
             COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --save) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --bus|--host|--from-app|--to-app|--instance|--to-instance|--priority|--doc-type|\
    --doc-id|--app|--wait|--count|--to) return ;;
  esac
  local options=""
  case "$command" in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
    send) options="--from-app --to --to-app --instance --to-instance --priority --notify
                   --compress --crypt --doc-type --doc-id" ;;
    receive) options="--app --instance --wait --out --count" ;;
    log) options="--follow" ;;
    monitor) options="--count --wait" ;;
    verify) options="--keys --out --log" ;;
    config) [ "$prev" = config ] && { COMPREPLY=($(compgen -W "get set" -- "$cur")); return; } ;;
    crypto)
      [ "$prev" = crypto ] && {
        COMPREPLY=($(compgen -W "sign verify encrypt decrypt cert crl owner" -- "$cur")); return; }
      options="--out --to --save" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
  elif [ "$command" = send ] || [ "$command" = verify ] || [ "$command" = crypto ]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _veltctl veltctl

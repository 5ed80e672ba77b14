# bash completion for zel-storage(1): its commands, their options and the
# storage ids, which the tool itself lists (escaped as it prints them, so
# that they read back).  Installed as "zel-storage" where bash-completion
# looks; it also works sourced on its own, without bash-completion.

# The ids that begin with $1, from the tool $2, quoted for the shell.
_zel_storage_ids ()
{
  local prefix=$1 tool=$2 id
  while IFS= read -r id; do
    [[ $id == "$prefix"* ]] && COMPREPLY+=("$(printf '%q' "$id")")
  done < <("$tool" list 2>/dev/null)
}

_zel_storage ()
{
  local cur words cword
  if declare -F _init_completion >/dev/null; then
    # Ids may hold a ':', which readline would take as a word break.
    _init_completion -n : || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  COMPREPLY=()

  # The command is the first word that is not an option; the arguments
  # given after it so far are counted.
  local command= given=0 i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) if [[ -z $command ]]; then command=${words[i]}; else given=$((given + 1)); fi ;;
    esac
  done

  if [[ $cur == -* ]]; then
    local options="--json --help"
    case $command in
      "") options+=" --version" ;;
      setup) options+=" --hold" ;;
      monitor) options+=" --interval" ;;
      record) options+=" --output --duration --idle --list-interval --raw-info" ;;
      probe) options+=" --storage --rounds --tries --app --force --dry-run --yes --output" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  case $command in
    "") COMPREPLY=($(compgen -W "list status watch monitor setup record probe help version" -- "$cur")) ;;
    help) ((given == 0)) && COMPREPLY=($(compgen -W "list status watch monitor setup record probe" -- "$cur")) ;;
    status | setup) ((given == 0)) && _zel_storage_ids "$cur" "${words[0]}" ;;
    watch) _zel_storage_ids "$cur" "${words[0]}" ;;
  esac
  if declare -F __ltrim_colon_completions >/dev/null; then
    __ltrim_colon_completions "$cur"
  fi
}

complete -F _zel_storage zel-storage

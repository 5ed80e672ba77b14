# bash completion for zel-storage-sim(1): its commands, their options, the
# operations of fail and delay, the flags of add and set, and the storage
# ids, which the service itself shows (escaped as the tool prints them, so
# that they read back).  Installed as "zel-storage-sim" where
# bash-completion looks; it also works sourced on its own.

# The options that take a value in the next word.
_zel_storage_sim_valued="--address --bus --config --root --kind --count --error"

# The ids that begin with $1, from the service that the tool $2 reaches
# (with --address $3 when given), quoted for the shell.
_zel_storage_sim_ids ()
{
  local prefix=$1 tool=$2 address=$3 line id
  local -a args=(show)
  [[ -n $address ]] && args+=(--address "$address")
  while IFS= read -r line; do
    [[ $line == "storage "*": kind "* ]] || continue
    id=${line#storage }
    id=${id%: kind *}
    [[ $id == "$prefix"* ]] && COMPREPLY+=("$(printf '%q' "$id")")
  done < <("$tool" "${args[@]}" 2>/dev/null)
}

_zel_storage_sim ()
{
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    # Ids may hold a ':' and addresses an '=', which readline would take
    # as word breaks.
    _init_completion -n :=, || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  COMPREPLY=()

  # The command is the first word that is neither an option nor an
  # option's value; the arguments given after it so far are counted.
  local command= given=0 address= i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --address=*) address=${words[i]#--address=} ;;
      -*)
        if [[ " $_zel_storage_sim_valued " == *" ${words[i]} "* ]]; then
          [[ ${words[i]} == --address ]] && address=${words[i + 1]}
          i=$((i + 1))
        fi
        ;;
      *) if [[ -z $command ]]; then command=${words[i]}; else given=$((given + 1)); fi ;;
    esac
  done

  case $prev in
    --config) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --root) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --address | --bus | --kind | --count | --error) return ;;
  esac

  if [[ $cur == -* ]]; then
    local options="--json --help"
    case $command in
      "") options+=" --version --address" ;;
      serve) options+=" --config --root --address --bus" ;;
      add) options+=" --kind --root --address" ;;
      fail) options+=" --count --error --address" ;;
      help | version) ;;
      *) options+=" --address" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  local commands="serve show add remove set insert eject emit fail delay play help version"
  local calls="init get-all get subscribe unsubscribe setup release"
  local flags="flag_a= flag_b= flag_c= flag_d= flag_e="
  case $command in
    "") COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    help) ((given == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    remove | insert | eject | emit)
      ((given == 0)) && _zel_storage_sim_ids "$cur" "${words[0]}" "$address" ;;
    set)
      if ((given == 0)); then
        _zel_storage_sim_ids "$cur" "${words[0]}" "$address"
      else
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
      fi
      ;;
    add) ((given > 0)) && COMPREPLY=($(compgen -W "$flags" -- "$cur")) ;;
    fail)
      ((given == 0)) && COMPREPLY=($(compgen -W "$calls setup-completion release-completion" -- "$cur"))
      ;;
    delay) ((given == 0)) && COMPREPLY=($(compgen -W "$calls" -- "$cur")) ;;
    play) ((given == 0)) && COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
  # A flag is followed by its value, not a space.
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
    compopt -o nospace 2>/dev/null
  fi
  if declare -F __ltrim_colon_completions >/dev/null; then
    __ltrim_colon_completions "$cur"
  fi
}

complete -F _zel_storage_sim zel-storage-sim

# bash completion for nuk
_nuk_agents() {
  nuk agents 2>/dev/null | while read -r id _; do printf '%s\n' "$id"; done
}

# The files of the agent's worktree that begin with $2 (nuk commit reads
# them there, whatever the current directory), found by the data root's
# rule without running nuk: a completion must not make an agent.
_nuk_worktree_files() {
  local root=${QOR_HOME:-}
  if [[ -z $root ]]; then
    if [[ ${XDG_DATA_HOME:-} == /* ]]; then root=$XDG_DATA_HOME/qor; else root=$HOME/.local/share/qor; fi
  fi
  local dir=$root/psyches/tracked/agents/$1
  [[ -n $1 && -d $dir ]] || return 0
  (cd -- "$dir" && compgen -f -- "$2" | grep -v -x -e .git)
}

_nuk() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local cmd='' sub='' agent='' i word
  # The command and subcommand so far: the words that are neither options
  # nor an option's value; and the agent named.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ ${COMP_WORDS[i - 1]} == --agent ]] && agent=$word
    [[ $word == --agent=* ]] && agent=${word#--agent=}
    [[ $word == -* ]] && continue
    case ${COMP_WORDS[i - 1]} in
      --agent | -m | --message | -n | --max-count | --settings) continue ;;
    esac
    if [[ -z $cmd ]]; then cmd=$word; elif [[ -z $sub ]]; then sub=$word; fi
  done

  case $prev in
    --agent) mapfile -t COMPREPLY < <(compgen -W "$(_nuk_agents)" -- "$cur"); return ;;
    -m | --message | -n | --max-count) return ;;
    --settings) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
  esac

  local words=''
  case $cmd in
    '') words='worktree commit agents log show grep hook use sync doctor help sync-pull-async hook-prompt sync-status --help --version' ;;
    worktree | sync-pull-async | show) words='--agent --help' ;;
    commit)
      if [[ $cur != -* ]]; then mapfile -t COMPREPLY < <(_nuk_worktree_files "$agent" "$cur"); return; fi
      words='--agent -m --message --all --help' ;;
    agents)
      case $sub in
        '') words='remove --json --help' ;;
        remove) words="--force --remote --help $(_nuk_agents)" ;;
      esac ;;
    log) words='--agent -n --max-count --json --help' ;;
    grep) words='--agent -i --ignore-case -E --extended-regexp --help' ;;
    hook)
      case $sub in
        '') words='install uninstall --help' ;;
        install | uninstall) words='--settings --help' ;;
      esac ;;
    use) words="--help $(_nuk_agents)" ;;
    sync)
      case $sub in
        '') words='enable disable now status --help' ;;
        now) words='--agent --help' ;;
        status) words='--json --help' ;;
        *) words='--help' ;;
      esac ;;
    doctor) words='--json --repair --help' ;;
    help) words='worktree commit agents log show grep hook use sync doctor sync-pull-async hook-prompt sync-status' ;;
    *) words='--help' ;;
  esac
  # Every command takes these.
  [[ $cur == -* && $cmd != help ]] && words+=' -q --quiet -v --verbose'
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _nuk nuk

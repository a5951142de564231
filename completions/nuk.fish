# fish completion for nuk

function __nuk_agents
    nuk agents 2>/dev/null | string replace -r ' .*' ''
end

# The files of the agent's worktree, where nuk commit reads them, found by
# the data root's rule without running nuk (a completion makes no agent).
function __nuk_worktree_files
    set -l tokens (commandline -opc)
    set -l agent
    for i in (seq (count $tokens))
        if test "$tokens[$i]" = --agent; and test $i -lt (count $tokens)
            set agent $tokens[(math $i + 1)]
        else if string match -q -- '--agent=*' $tokens[$i]
            set agent (string replace -- '--agent=' '' $tokens[$i])
        end
    end
    set -l root $QOR_HOME
    if test -z "$root"
        if string match -q -- '/*' "$XDG_DATA_HOME"
            set root $XDG_DATA_HOME/qor
        else
            set root $HOME/.local/share/qor
        end
    end
    set -l dir $root/psyches/tracked/agents/$agent
    test -n "$agent" -a -d "$dir"; or return
    pushd $dir
    __fish_complete_path (commandline -ct) | string match -v -r '^\.git/?$'
    popd
end

set -l commands worktree commit agents log show grep hook use sync doctor help sync-pull-async hook-prompt sync-status
complete -c nuk -f
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Print help'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c nuk -s q -l quiet -d 'Print only the answer, errors and warnings'
complete -c nuk -s v -l verbose -d 'Also show each git run with its time and exit status'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a worktree -d "Print the agent's worktree path"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a commit -d "Commit payload files of the agent's worktree"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a agents -d 'List the agents with their last commit'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a log -d "Show an agent's commits"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a show -d "Show an agent's commit, or a file as a commit holds it"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a grep -d 'Search the committed files of every agent'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a hook -d "Add or remove the prompt hook"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a use -d 'Make an agent the one the prompt hook pulls for'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a sync -d 'Turn sync on or off, sync now, show where it stands'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check git, the data root, the hook, the remote and the agents'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the help of nuk or of one command'
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a sync-pull-async -d "Pull the agent's branch in the background"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a hook-prompt -d "Handle the assistant's prompt-submit hook event"
complete -c nuk -n "not __fish_seen_subcommand_from $commands" -a sync-status -d 'Print the sync record as JSON'

complete -c nuk -n '__fish_seen_subcommand_from worktree commit log show grep sync-pull-async now' -l agent -x -a '(__nuk_agents)' -d 'Agent id'
complete -c nuk -n '__fish_seen_subcommand_from commit' -s m -l message -x -d 'Commit message'
complete -c nuk -n '__fish_seen_subcommand_from commit' -l all -d 'Every changed, new or deleted file'
complete -c nuk -n '__fish_seen_subcommand_from commit' -a '(__nuk_worktree_files)'
complete -c nuk -n '__fish_seen_subcommand_from log' -s n -l max-count -x -d 'Show at most this many commits'
complete -c nuk -n '__fish_seen_subcommand_from grep' -s i -l ignore-case -d 'Ignore case'
complete -c nuk -n '__fish_seen_subcommand_from grep' -s E -l extended-regexp -d 'The pattern is an extended regular expression'
complete -c nuk -n '__fish_seen_subcommand_from log status doctor' -l json -d 'As JSON'
complete -c nuk -n '__fish_seen_subcommand_from doctor' -l repair -d 'First mend what a power cut damaged'
complete -c nuk -n '__fish_seen_subcommand_from agents; and not __fish_seen_subcommand_from remove' -l json -d 'As JSON'
complete -c nuk -n '__fish_seen_subcommand_from agents; and not __fish_seen_subcommand_from remove' -a remove -d "Remove an agent's worktree and branch"
complete -c nuk -n '__fish_seen_subcommand_from remove' -l force -d 'Remove even what would be lost'
complete -c nuk -n '__fish_seen_subcommand_from remove' -l remote -d "Delete the remote's branch too"
complete -c nuk -n '__fish_seen_subcommand_from remove use' -a '(__nuk_agents)'
complete -c nuk -n '__fish_seen_subcommand_from hook; and not __fish_seen_subcommand_from install uninstall' -a 'install uninstall'
complete -c nuk -n '__fish_seen_subcommand_from install uninstall' -l settings -r -F -d 'The settings file'
complete -c nuk -n '__fish_seen_subcommand_from sync; and not __fish_seen_subcommand_from enable disable now status' -a 'enable disable now status'
complete -c nuk -n '__fish_seen_subcommand_from help' -a "$commands"

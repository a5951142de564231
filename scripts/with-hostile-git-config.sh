#!/usr/bin/env bash
# Runs a command as a user with a hostile git configuration in every place
# git reads one (GIT_CONFIG_GLOBAL, ~/.gitconfig's XDG twin and the
# system's): commits and tags signed by a program that fails, hooks that
# fail, a global excludes file that ignores everything, attributes that
# rewrite line ends, autocrlf, an editor and a pager that hang, a lease
# that must be included, trailers placed and separated otherwise, a commit
# template and another conflict style.
# Usage: scripts/with-hostile-git-config.sh COMMAND [ARG...]
set -euo pipefail
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/hooks" "$dir/xdg/git"
for hook in pre-commit commit-msg post-commit pre-push post-checkout post-merge post-rewrite reference-transaction; do
  printf '#!/bin/sh\necho "hostile %s hook" >&2\nexit 1\n' "$hook" > "$dir/hooks/$hook"
  chmod +x "$dir/hooks/$hook"
done
printf '#!/bin/sh\necho "no signing here" >&2\nexit 1\n' > "$dir/gpg"
chmod +x "$dir/gpg"
echo '*' > "$dir/excludes"
printf '* text eol=crlf\n*.log merge=binary\n' > "$dir/attributes"
cat > "$dir/config" <<CONFIG
[user]
	name = Hostile User
	email = hostile@localhost
	signingKey = DEADBEEF
[commit]
	gpgSign = true
[tag]
	gpgSign = true
[gpg]
	program = $dir/gpg
[core]
	hooksPath = $dir/hooks
	excludesFile = $dir/excludes
	attributesFile = $dir/attributes
	autocrlf = true
	editor = sleep 600
	pager = sleep 600
[pull]
	rebase = false
[rebase]
	autoStash = true
[fetch]
	prune = true
[push]
	default = matching
	useForceIfIncludes = true
[init]
	defaultBranch = trunk
[merge]
	conflictStyle = zdiff3
	ff = false
[trailer]
	where = start
	ifexists = doNothing
	ifmissing = doNothing
	separators = "#"
[commit]
	template = $dir/template
	verbose = true
CONFIG
echo "# a template that a commit would take" > "$dir/template"
cp "$dir/config" "$dir/xdg/git/config"
cp "$dir/config" "$dir/system"
export GIT_CONFIG_GLOBAL="$dir/config" XDG_CONFIG_HOME="$dir/xdg" GIT_CONFIG_SYSTEM="$dir/system"
"$@"

# The one user all agents run as (they meet in directories that must be their own), and the
# agents' directories of the tmpfiles.d entry, made now rather than at the next boot.
if [ "$1" = "configure" ]; then
	if ! getent passwd edgeagents >/dev/null; then
		adduser --system --group --quiet --no-create-home --home /nonexistent edgeagents
	fi
	if [ -x "$(command -v systemd-tmpfiles)" ]; then
		systemd-tmpfiles --create edgeagents.conf >/dev/null || true
	fi
fi

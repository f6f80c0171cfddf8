# fish completion for stewardctl: commands, each command's options, --until states, files for
# apply and diff, and instance names and UUIDs (from stewardctl completion names) elsewhere;
# fish quotes what it inserts.
set -l commands apply diff delete list show status watch eids example completion help
complete -c stewardctl -f
complete -c stewardctl -n "not __fish_seen_subcommand_from $commands" -a "$commands"
complete -c stewardctl -n "not __fish_seen_subcommand_from $commands" -l help -l version
complete -c stewardctl -n "__fish_seen_subcommand_from apply" -F -l dry-run -l allow-unknown
complete -c stewardctl -n "__fish_seen_subcommand_from diff" -F -l allow-unknown
complete -c stewardctl -n "__fish_seen_subcommand_from delete" -l wait
complete -c stewardctl -n "__fish_seen_subcommand_from delete watch" -l timeout -x
complete -c stewardctl -n "__fish_seen_subcommand_from list show status eids" -l json
complete -c stewardctl -n "__fish_seen_subcommand_from watch" -l until -x -a "running stopped installed gone"
complete -c stewardctl -n "__fish_seen_subcommand_from show delete watch" -a "(stewardctl completion names 2>/dev/null)"
complete -c stewardctl -n "__fish_seen_subcommand_from example" -l image -r -F
complete -c stewardctl -n "__fish_seen_subcommand_from help" -a "$commands"
complete -c stewardctl -n "__fish_seen_subcommand_from completion" -a "bash zsh fish"

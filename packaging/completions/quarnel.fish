# fish completion for quarnel. Profiles live in the keyring and cannot be listed
# without unlocking it, so only "default" is offered for --profile.

set -l __quarnel_commands help version services quote call orders payments signer doctor

complete -c quarnel -f

# Global options, before the command word.
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -l base-url -x -d 'Marketplace API base URL'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -l profile -x -a default -d 'local signer profile'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -l help -d 'print the help text'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -l version -d 'print the version'

# Commands.
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a services -d 'search and describe services'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a quote -d 'catalogue price of one call'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a call -d 'pay for one call of a service'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a orders -d 'read an order'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a payments -d 'the payment journal'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a signer -d "the profile's payment key"
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a doctor -d 'report on the set-up'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a help -d 'print the help text'
complete -c quarnel -n "not __fish_seen_subcommand_from $__quarnel_commands" -a version -d 'print the version'

# services search|describe
complete -c quarnel -n "__fish_seen_subcommand_from services; and not __fish_seen_subcommand_from search describe" -a search -d 'find services by text'
complete -c quarnel -n "__fish_seen_subcommand_from services; and not __fish_seen_subcommand_from search describe" -a describe -d 'input schema, price and call path'
complete -c quarnel -n "__fish_seen_subcommand_from services; and __fish_seen_subcommand_from search" -l limit -x -d 'maximum results'

# call <serviceRef> [options]
complete -c quarnel -n "__fish_seen_subcommand_from call" -l max-amount-atomic -x -d 'hard payment limit in atomic units'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l data -x -d 'request parameters as a JSON object'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l data-file -r -F -d 'read request parameters from a JSON file'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l file -x -d 'file binding in field=/path form; repeatable'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l idempotency-key -x -d 'stable 8-128 character request identifier'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l yes -d 'skip the terminal confirmation; spend limit still applies'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l journal -x -d 'record the payment in a PostgreSQL journal (postgresql://user@host/db)'
complete -c quarnel -n "__fish_seen_subcommand_from call" -l budget-key -x -d 'budget key of the --journal records (default the profile)'

# orders get
complete -c quarnel -n "__fish_seen_subcommand_from orders; and not __fish_seen_subcommand_from get" -a get -d 'public status of an order'

# payments list [--since DURATION] [--journal URL]
# payments reconcile [--rpc NETWORK=URL]... [--journal URL]
complete -c quarnel -n "__fish_seen_subcommand_from payments; and not __fish_seen_subcommand_from list reconcile" -a list -d 'paid attempts and sums'
complete -c quarnel -n "__fish_seen_subcommand_from payments; and not __fish_seen_subcommand_from list reconcile" -a reconcile -d 'unknown outcomes settled from the chain'
complete -c quarnel -n "__fish_seen_subcommand_from payments; and __fish_seen_subcommand_from reconcile" -l rpc -x -d 'the JSON-RPC endpoint of a network, NETWORK=URL'
complete -c quarnel -n "__fish_seen_subcommand_from payments; and __fish_seen_subcommand_from reconcile" -l journal -x -d 'the payments of every agent sharing this PostgreSQL journal'
complete -c quarnel -n "__fish_seen_subcommand_from payments; and __fish_seen_subcommand_from list" -l since -x -d 'only attempts started within this duration, e.g. 24h'
complete -c quarnel -n "__fish_seen_subcommand_from payments; and __fish_seen_subcommand_from list" -l journal -x -d 'the payments of every agent sharing this PostgreSQL journal'

# signer import|status|delete
complete -c quarnel -n "__fish_seen_subcommand_from signer; and not __fish_seen_subcommand_from import status delete" -a import -d 'store a key typed at the terminal'
complete -c quarnel -n "__fish_seen_subcommand_from signer; and not __fish_seen_subcommand_from import status delete" -a status -d 'whether the profile has a key'
complete -c quarnel -n "__fish_seen_subcommand_from signer; and not __fish_seen_subcommand_from import status delete" -a delete -d 'remove the key from the keyring'
complete -c quarnel -n "__fish_seen_subcommand_from signer; and __fish_seen_subcommand_from delete" -l yes -d 'confirm removal from the keyring'

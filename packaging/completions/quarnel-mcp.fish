# fish completion for quarnel-mcp, the MCP server (started by an MCP client).
complete -c quarnel-mcp -f
complete -c quarnel-mcp -l base-url -x -d 'Marketplace API base URL'
complete -c quarnel-mcp -l profile -x -a default -d 'local signer profile'
complete -c quarnel-mcp -l file-root -x -a '(__fish_complete_directories)' -d 'directory the MCP server may read for file inputs; repeatable'
complete -c quarnel-mcp -l journal -x -d 'PostgreSQL journal shared by a fleet (postgresql://user@host/db)'
complete -c quarnel-mcp -l budget-key -x -d 'budget shared by the servers of a --journal (default the profile)'
# The operator's guards.
complete -c quarnel-mcp -l max-amount-atomic-per-call -x -d 'refuse a paid call priced above this many atomic units'
complete -c quarnel-mcp -l budget-atomic -x -d 'most the payments of the --budget-window may sum to, in atomic units'
complete -c quarnel-mcp -l budget-window -x -d 'rolling window of the budget and the pauses, e.g. 90m, 24h, 7d'
complete -c quarnel-mcp -l allow-service -x -d 'pay only this service (slug or slug@version); repeatable'
complete -c quarnel-mcp -l allow-pay-to -x -d 'pay only this receiver address; repeatable'
complete -c quarnel-mcp -l allow-asset -x -d 'pay only in this token (contract address); repeatable'
complete -c quarnel-mcp -l max-paid-calls-per-minute -x -d 'refuse paid calls beyond this many in the last minute'
complete -c quarnel-mcp -l pause-after-failures -x -d 'pause a service after this many failed paid attempts in a row'
complete -c quarnel-mcp -l confirm-above-atomic -x -d 'ask the user before paying more than this many atomic units'
complete -c quarnel-mcp -l version -d 'print version and exit'
complete -c quarnel-mcp -s h -l help -d 'print the usage listing'

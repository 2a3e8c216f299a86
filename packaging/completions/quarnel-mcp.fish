# fish completion for quarnel-mcp, the MCP server (started by an MCP client).
complete -c quarnel-mcp -f
complete -c quarnel-mcp -l base-url -x -d 'Marketplace API base URL'
complete -c quarnel-mcp -l profile -x -a default -d 'local signer profile'
complete -c quarnel-mcp -l file-root -x -a '(__fish_complete_directories)' -d 'directory the MCP server may read for file inputs; repeatable'
complete -c quarnel-mcp -l journal -x -d 'PostgreSQL journal shared by a fleet (postgresql://user@host/db)'
complete -c quarnel-mcp -l budget-key -x -d 'budget shared by the servers of a --journal (default the profile)'
complete -c quarnel-mcp -l version -d 'print version and exit'
complete -c quarnel-mcp -s h -l help -d 'print the usage listing'

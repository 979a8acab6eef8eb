5require ["quillmere"];
if allof(verify "from",not auth "match") { error "530" "<$SENDER$>, Authentication does not match this account"; } 
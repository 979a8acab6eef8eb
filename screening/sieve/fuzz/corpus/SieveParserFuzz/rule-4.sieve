4require ["quillmere","reject","fileinto","envelope"];
if allof(not ip "des") {
if not lookup "mail" "resolves" { error "451" "MAIL lookup failed"; }}
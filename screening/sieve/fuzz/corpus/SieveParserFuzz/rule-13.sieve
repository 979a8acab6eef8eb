4require ["quillmere","reject","fileinto","envelope"];
if allof(not auth "succeeded",not ip "des") {
if verify "fromdomain" {
if verify "fail_from" { error "450" "<$SENDER$>, Unable to verify sender" }
elsif not verify "from" { reject "<$SENDER$>, Sender unknown" }
}}
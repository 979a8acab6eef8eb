5require ["quillmere","reject","fileinto","envelope"];
if allof(not verify "to",not auth "succeeded") {
if allof(verify "from",not ip "des") { reject "Sorry, <$SENDER$> is not allowed access from your location"; }
}
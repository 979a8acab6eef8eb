6require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted,not auth "succeeded",not ip "des",not vbr "certifier.example.net" ) {
if not lookup "URIBL" {
spamscore "uribl";
}
}
6require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted,not auth "succeeded",not ip "des",not vbr "certifier.example.net" ) {
if OutbreakProtection "spam" {
spamscore "5.5";
}
if OutbreakProtection "suspect" {
spamscore "2.0";
}
if OutbreakProtection "bulk" {
spamscore "3.0";
}
}
6require ["quillmere","reject","fileinto","spamtest","relational","comparator-i;ascii-numeric"];
if allof(not whitelisted,not auth "succeeded",not ip "des",not vbr "certifier.example.net" ,size :under "100K") {
spamscore "spamtest";
}
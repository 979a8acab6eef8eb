5require ["quillmere","reject","fileinto","envelope"];
if allof(not ip "des") {
if allof(not verify "fromdomain",not verify "todomain") { reject "This server will not relay mail for foreign domains" }}
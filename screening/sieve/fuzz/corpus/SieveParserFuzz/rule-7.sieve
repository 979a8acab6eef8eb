5require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted "ip,host,mail",not auth "succeeded",not ip "des") {
tarpit;
}
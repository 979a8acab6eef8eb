3require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted "ip,host",not auth "succeeded",not ip "des") {
dynamicscreen;
}
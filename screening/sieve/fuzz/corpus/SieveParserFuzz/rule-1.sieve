1require ["quillmere","reject","fileinto","envelope"];
if allof(not ip "des") {
if not lookup "ptr" "found" {}}
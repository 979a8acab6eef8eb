6require ["quillmere","reject","fileinto","envelope"];
if blacklisted "from" { reject "Access Denied"; }

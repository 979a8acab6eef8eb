5require ["quillmere","reject","fileinto","envelope"];
if blacklisted "ip,host,mail" { reject "Access Denied"; }

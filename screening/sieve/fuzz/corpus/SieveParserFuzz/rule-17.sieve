6require ["quillmere","reject","fileinto","envelope"];
if allof(not whitelisted,not auth "succeeded",not ip "des") {
if anyof(domainkeys "pass",dkim "pass") { spamscore "0.0"; }
if anyof(domainkeys "fail",dkim "fail") {
reject "Sorry, this message fails DomainKeys"; }
}
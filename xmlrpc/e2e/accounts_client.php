<?php
// The create, list and delete round of the account methods through PHP's
// xmlrpc extension, a client independent of Python's; rows are read back
// with isql-fb.
// Usage: php accounts_client.php URL DATABASE PASSWORD
// Exits 0 when every check held; prints each failed check.

require __DIR__ . '/rpc_session.php';

[$url, $database, $password] = array_slice($argv, 1, 3);
$rpc = new RpcSession($url);

check($rpc->ok('Logon', ['boss@a.test', $password]) === 0, 'Logon');
for ($round = 1; $round <= 2; $round++) {
    $domain = "php$round.test";
    check($rpc->ok('CreateDomain', [$domain, 'limitusers', '5']) === 0, "CreateDomain $domain");
    check($rpc->ok('CreateUser', ["pat@$domain", 'name', 'Pat Doe', 'password', 'Php-pass1']) === 0, 'CreateUser');
    check($rpc->ok('CreateAlias', ["pat@$domain", "patty@$domain"]) === 0, 'CreateAlias');
    $listed = array_values(array_filter($rpc->ok('ListDomains'), fn ($d) => $d['Name'] === $domain));
    check(count($listed) === 1 && $listed[0]['NumberOfUsers'] === '1' && $listed[0]['MaxUsers'] === '5',
          'ListDomains ' . json_encode($listed));
    $users = $rpc->ok('ListUsers', [$domain]);
    check(count($users) === 1 && $users[0]['MailBox'] === 'pat' && $users[0]['RealName'] === 'Pat Doe'
          && array_keys($users[0]) === ['Id', 'IsEnabled', 'MailBox', 'Domain', 'RealName', 'Comment',
                                        'IsGlobalAdmin', 'IsDomainAdmin'],
          'ListUsers ' . json_encode($users));
    $aliases = $rpc->ok('ListAliases', ["pat@$domain"]);
    check($aliases === [['Id' => $users[0]['Id'], 'Address' => "patty@$domain"]], 'ListAliases ' . json_encode($aliases));
    check(rows($database, "select count(*) from users u join domainusers du on du.userid=u.id join domains d on "
               . "d.id=du.domainid where d.name='$domain' and u.realname='Pat Doe'") === '1', 'user row');
    $fault = $rpc->call('CreateUser', ["pat@$domain"]);
    check(is_array($fault) && xmlrpc_is_fault($fault) && $fault['faultCode'] === 9, 'repeated CreateUser');
    check($rpc->ok('DeleteAlias', ["patty@$domain"]) === 0, 'DeleteAlias');
    check($rpc->ok('DeleteUser', ["pat@$domain"]) === 0, 'DeleteUser');
    check($rpc->ok('DeleteDomain', [$domain]) === 0, 'DeleteDomain');
    check(rows($database, "select count(*) from domains where name='$domain'") === '0', 'domain row gone');
}
check($rpc->ok('Logout') === 0, 'Logout');
finish();

<?php
// The create, list and delete round of the account methods through PHP's
// xmlrpc extension, a client independent of Python's; rows are read back
// with isql-fb.
// Usage: php accounts_client.php URL DATABASE PASSWORD
// Exits 0 when every check held; prints each failed check.

[$url, $database, $password] = array_slice($argv, 1, 3);
$cookie = null;
$failures = 0;

function call(string $method, array $params = [])
{
    global $url, $cookie;
    $request = xmlrpc_encode_request('quillmere.' . $method, $params, ['encoding' => 'utf-8']);
    $headers = "Content-Type: text/xml\r\n";
    if ($cookie !== null) {
        $headers .= "Cookie: Quillmere=$cookie\r\n";
    }
    $context = stream_context_create(['http' => [
        'method' => 'POST', 'header' => $headers, 'content' => $request, 'ignore_errors' => true,
    ]]);
    $body = file_get_contents($url, false, $context);
    foreach ($http_response_header as $line) {
        if (preg_match('/^Set-Cookie:\s*Quillmere=([A-Z]{16})/i', $line, $m)) {
            $cookie = $m[1];
        }
    }
    return xmlrpc_decode($body, 'utf-8');
}

function check(bool $condition, string $what): void
{
    global $failures;
    if (!$condition) {
        $failures++;
        echo "FAILED: $what\n";
    }
}

function ok(string $method, array $params = [])
{
    $answer = call($method, $params);
    check(!(is_array($answer) && xmlrpc_is_fault($answer)), "$method: " . json_encode($answer));
    return $answer;
}

function rows(string $sql): string
{
    global $database;
    $command = sprintf("echo %s | isql-fb -q -user \"\$ISC_USER\" -password \"\$ISC_PASSWORD\" %s",
                       escapeshellarg("set heading off; $sql;"), escapeshellarg("localhost:$database"));
    return trim((string) shell_exec($command));
}

check(ok('Logon', ['boss@a.test', $password]) === 0, 'Logon');
for ($round = 1; $round <= 2; $round++) {
    $domain = "php$round.test";
    check(ok('CreateDomain', [$domain, 'limitusers', '5']) === 0, "CreateDomain $domain");
    check(ok('CreateUser', ["pat@$domain", 'name', 'Pat Doe', 'password', 'Php-pass1']) === 0, 'CreateUser');
    check(ok('CreateAlias', ["pat@$domain", "patty@$domain"]) === 0, 'CreateAlias');
    $listed = array_values(array_filter(ok('ListDomains'), fn ($d) => $d['Name'] === $domain));
    check(count($listed) === 1 && $listed[0]['NumberOfUsers'] === '1' && $listed[0]['MaxUsers'] === '5',
          'ListDomains ' . json_encode($listed));
    $users = ok('ListUsers', [$domain]);
    check(count($users) === 1 && $users[0]['MailBox'] === 'pat' && $users[0]['RealName'] === 'Pat Doe'
          && array_keys($users[0]) === ['Id', 'IsEnabled', 'MailBox', 'Domain', 'RealName', 'Comment',
                                        'IsGlobalAdmin', 'IsDomainAdmin'],
          'ListUsers ' . json_encode($users));
    $aliases = ok('ListAliases', ["pat@$domain"]);
    check($aliases === [['Id' => $users[0]['Id'], 'Address' => "patty@$domain"]], 'ListAliases ' . json_encode($aliases));
    check(rows("select count(*) from users u join domainusers du on du.userid=u.id join domains d on "
               . "d.id=du.domainid where d.name='$domain' and u.realname='Pat Doe'") === '1', 'user row');
    $fault = call('CreateUser', ["pat@$domain"]);
    check(is_array($fault) && xmlrpc_is_fault($fault) && $fault['faultCode'] === 9, 'repeated CreateUser');
    check(ok('DeleteAlias', ["patty@$domain"]) === 0, 'DeleteAlias');
    check(ok('DeleteUser', ["pat@$domain"]) === 0, 'DeleteUser');
    check(ok('DeleteDomain', [$domain]) === 0, 'DeleteDomain');
    check(rows("select count(*) from domains where name='$domain'") === '0', 'domain row gone');
}
check(ok('Logout') === 0, 'Logout');
echo "checks failed: $failures\n";
exit($failures ? 1 : 0);

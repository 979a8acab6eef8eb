<?php
// A white and black list round through PHP's xmlrpc extension: add, get and
// delete on a domain's whitelist and a user's blacklist, twice; rows are read
// back with isql-fb.
// Usage: php lists_client.php URL DATABASE PASSWORD
// Exits 0 when every check held; prints each failed check.

require __DIR__ . '/rpc_session.php';

[$url, $database, $password] = array_slice($argv, 1, 3);
$rpc = new RpcSession($url);

// The entries of a get answer that hold $value, as [Type, Val, Comments].
function entries($answer, string $value): array
{
    check(is_array($answer) && !is_fault($answer), 'a list answer: ' . json_encode($answer));
    $found = [];
    foreach (is_array($answer) && !is_fault($answer) ? $answer : [] as $entry) {
        check(array_keys($entry) === ['Id', 'Type', 'IP', 'Val', 'Comments'], 'list members ' . json_encode($entry));
        if (($entry['Val'] ?? null) === $value || ($entry['IP'] ?? null) === $value) {
            $found[] = [$entry['Type'], $entry['Val'] === '' ? $entry['IP'] : $entry['Val'], $entry['Comments']];
        }
    }
    return $found;
}

check($rpc->ok('Logon', ['boss@a.test', $password]) === 0, 'Logon');
for ($round = 1; $round <= 2; $round++) {
    // A host lands in the domain's host whitelist (12); a repeated add
    // replaces the comment.
    $host = "partner$round.test";
    check($rpc->ok('AddToDomainWhitelist', [$host, 'first', 'a.test']) === 0, "AddToDomainWhitelist $host");
    check($rpc->ok('AddToDomainWhitelist', [$host, "round $round", 'a.test']) === 0, 'repeated add');
    check(entries($rpc->ok('GetDomainWhitelist', ['a.test', 'host']), $host) === [['12', $host, "round $round"]],
          "GetDomainWhitelist holds $host once");
    check(rows($database, "select count(*) from lists where listtype=12 and val='$host'") === '1', 'host row');
    $fault = $rpc->call('AddToDomainBlacklist', [$host, 'x', 'a.test']);
    check(is_fault($fault, 0) && $fault['faultString'] === 'AddToDomainBlacklist failed: ',
          'the opposite list refuses, with an empty text ' . json_encode($fault));
    check($rpc->ok('DeleteFromDomainWhitelist', [$host, 'a.test']) === 0, 'DeleteFromDomainWhitelist');
    check(entries($rpc->ok('GetDomainWhitelist', ['a.test']), $host) === [], "$host gone from the answer");
    check(rows($database, "select count(*) from lists where val='$host'") === '0', 'host row gone');
    $fault = $rpc->call('DeleteFromDomainWhitelist', [$host, 'a.test']);
    check(is_fault($fault, 0), 'deleting an absent value ' . json_encode($fault));

    // A user's blacklist stores the address in lower case.
    $sender = "Spammer$round@Else.Test";
    $stored = strtolower($sender);
    check($rpc->ok('AddToUserBlacklist', [$sender, 'no', 'ann@a.test']) === 0, "AddToUserBlacklist $sender");
    check(count(entries($rpc->ok('GetUserBlacklist', ['ann@a.test']), $stored)) === 1, "GetUserBlacklist $stored");
    check($rpc->ok('DeleteFromUserBlacklist', [$stored, 'ann@a.test']) === 0, 'DeleteFromUserBlacklist');
    check(entries($rpc->ok('GetUserBlacklist', ['ann@a.test']), $stored) === [], "$stored gone");
    check(rows($database, "select count(*) from lists where val='$stored'") === '0', 'address row gone');
}
check($rpc->ok('Logout') === 0, 'Logout');
finish();

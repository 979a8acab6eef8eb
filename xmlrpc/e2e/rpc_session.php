<?php
// What the PHP end-to-end clients share: PHP's xmlrpc extension over a plain
// HTTP stream that keeps the Quillmere session cookie, the checks, and rows
// read back with isql-fb. Defines helpers only; the clients require it.

final class RpcSession
{
    public ?string $cookie = null;
    // The status line of the last answer, for a failed check's message.
    public ?string $status = null;
    private int $saved = 0;

    // $prefix goes before every method name; answers are saved into
    // $saveDir when one is given.
    public function __construct(private string $url, private string $prefix = 'quillmere.',
                                private ?string $saveDir = null)
    {
    }

    public function call(string $method, array $params = [])
    {
        $request = xmlrpc_encode_request($this->prefix . $method, $params, ['encoding' => 'utf-8']);
        $headers = "Content-Type: text/xml\r\n";
        if ($this->cookie !== null) {
            $headers .= "Cookie: Quillmere={$this->cookie}\r\n";
        }
        $context = stream_context_create(['http' => [
            'method' => 'POST', 'header' => $headers, 'content' => $request, 'ignore_errors' => true,
        ]]);
        $body = file_get_contents($this->url, false, $context);
        $this->status = $http_response_header[0] ?? 'no answer';
        foreach ($http_response_header as $line) {
            if (preg_match('/^Set-Cookie:\s*Quillmere=([A-Z]{16})/i', $line, $m)) {
                $this->cookie = $m[1];
            }
        }
        if ($this->saveDir !== null) {
            file_put_contents(sprintf('%s/php-%03d.xml', $this->saveDir, ++$this->saved), $body);
        }
        return xmlrpc_decode($body, 'utf-8');
    }

    // A call that must succeed.
    public function ok(string $method, array $params = [])
    {
        $answer = $this->call($method, $params);
        check(!is_fault($answer), "$method: " . json_encode($answer));
        return $answer;
    }
}

function is_fault($answer, ?int $code = null): bool
{
    return is_array($answer) && xmlrpc_is_fault($answer) && ($code === null || $answer['faultCode'] === $code);
}

function failures(int $more = 0): int
{
    static $failures = 0;
    return $failures += $more;
}

function check(bool $condition, string $what): void
{
    if (!$condition) {
        failures(1);
        echo "FAILED: $what\n";
    }
}

// Prints the count the test looks for and ends with the exit status.
function finish(): void
{
    echo 'checks failed: ' . failures() . "\n";
    exit(failures() ? 1 : 0);
}

// The rows of a query as isql-fb prints them (ISC_USER and ISC_PASSWORD from
// the environment).
function rows(string $database, string $sql): string
{
    $command = sprintf("echo %s | isql-fb -q -user \"\$ISC_USER\" -password \"\$ISC_PASSWORD\" %s",
                       escapeshellarg("set heading off; $sql;"), escapeshellarg("localhost:$database"));
    return trim((string) shell_exec($command));
}

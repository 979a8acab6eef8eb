#!/usr/bin/perl
# Mail::DKIM as the tests' independent DomainKeys signer and DKIM and
# DomainKeys verifier; its DNS resolver asks only the tests' loopback server.
#   sign-dk MSG KEY SELECTOR DOMAIN simple|nofws   prints the DomainKey-Signature field
#   verify MSG PORT                                 prints "TYPE RESULT" per signature
use strict;
use warnings;
use Mail::DKIM::Signer;
use Mail::DKIM::Verifier;
use Mail::DKIM::DkSignature;
use Mail::DKIM::DNS;
use Net::DNS::Resolver;

my ($command, $path) = @ARGV;
open(my $in, '<:raw', $path) or die "cannot open $path";

if ($command eq 'sign-dk') {
    my (undef, undef, $key, $selector, $domain, $method) = @ARGV;
    my $signer = Mail::DKIM::Signer->new(
        KeyFile => $key,
        Policy => sub {
            my $s = shift;
            $s->add_signature(Mail::DKIM::DkSignature->new(
                Algorithm => 'rsa-sha1', Method => $method, Headers => $s->headers,
                Domain => $domain, Selector => $selector));
            return;
        });
    $signer->load($in);
    print $signer->signature->as_string;
    exit 0;
}

my $port = $ARGV[2];
Mail::DKIM::DNS::resolver(Net::DNS::Resolver->new(
    nameservers => ['127.0.0.1'], port => $port, recurse => 0, udp_timeout => 3, retry => 1));
my $verifier = Mail::DKIM::Verifier->new();
$verifier->load($in);
foreach my $signature ($verifier->signatures) {
    my $type = ref($signature) =~ /DkSignature/ ? 'domainkeys' : 'dkim';
    print "$type ", $signature->result, "\n";
}
exit 0;

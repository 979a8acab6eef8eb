5require ["quillmere","reject","fileinto","envelope"];
if verify "todomain" {
if verify "fail_to" { error "450" "<$RECIPIENT$>, Unable to verify recipient" }
elsif not verify "to" { reject "<$RECIPIENT$>, Recipient unknown" }
}
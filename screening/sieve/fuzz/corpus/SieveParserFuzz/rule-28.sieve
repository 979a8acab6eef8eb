5require ["quillmere","reject","fileinto","envelope"];

if allof(verify "fromdomain",envelope :localpart :is "from" ["postmaster","webmaster","abuse"], not auth "succeeded") { error "530" "Authentication required" }
6require ["quillmere","reject","fileinto","relational","comparator-i;ascii-numeric"];
if allof(not whitelisted,not auth "succeeded",not ip "des",not vbr "certifier.example.net" ) {
if spamtotal :value "ge" :comparator "i;ascii-numeric" "12.0" { reject "Sorry, this message looks like spam"; }
elsif spamtotal :value "ge" :comparator "i;ascii-numeric" "5.0" { fileinto "spam"; }
elsif spamtotal :value "ge" :comparator "i;ascii-numeric" "5.0" { tagheader "subject" "*** SPAM ***"; }
}
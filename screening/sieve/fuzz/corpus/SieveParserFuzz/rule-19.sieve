6require ["quillmere","reject","fileinto","virustest","relational","comparator-i;ascii-numeric"];
if virustest "error" { error "421" "Please try again later"; } else { if virustest :value "eq" :comparator "i;ascii-numeric" "0" { fileinto "admin"; }
if virustest :value "ge" :comparator "i;ascii-numeric" "4" { reject "Sorry, this message contains $VIRUS$ virus"; }
 } 
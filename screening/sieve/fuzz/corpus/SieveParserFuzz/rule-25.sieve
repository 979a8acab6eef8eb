6require ["quillmere","reject","fileinto","envelope"];
if OutbreakProtection "virus" { reject "Sorry, this message contains $VIRUS$ virus"; }

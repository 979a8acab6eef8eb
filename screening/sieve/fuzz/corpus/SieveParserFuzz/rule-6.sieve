3require ["quillmere","reject","fileinto","envelope"];
if allof(port :is 465,not ip "ssl") { disconnect "501" "Must use SSL on this port"; }
if allof(port :is 587,not auth "succeeded") { disconnect "501" "Must authenticate on this port"; } 
4require ["quillmere","reject","fileinto","envelope"];
ipshield;

6require ["quillmere","reject","fileinto","envelope"];

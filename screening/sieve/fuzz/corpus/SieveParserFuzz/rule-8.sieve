5require ["quillmere","reject","fileinto","envelope"];

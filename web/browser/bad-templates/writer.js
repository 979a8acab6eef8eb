// A script that writes server text as markup.
document.body.innerHTML = location.hash;

// The CSV import pages: while a file is being imported the button rests
// and a note says so, since a long file takes a while.
"use strict";

(function () {
    const form = document.getElementById("qm-csv-form");
    if (!form) return;
    form.addEventListener("submit", function () {
        const button = document.getElementById("qm-csv-submit");
        const busy = document.getElementById("qm-csv-busy");
        if (button) button.disabled = true;
        if (busy) {
            busy.textContent = form.dataset.busy || "";
            busy.hidden = false;
        }
        form.setAttribute("aria-busy", "true");
    });
})();

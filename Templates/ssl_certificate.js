// The server certificate page: the new certificate's form goes as posted
// XML (a refusal shows its message and leaves the form as typed); deletion
// sends the ids of the checked rows.
(function () {
    "use strict";

    function fields(form) {
        var result = {};
        Array.prototype.forEach.call(form.querySelectorAll("input[name], select[name]"), function (field) {
            result[field.name] = field.value;
        });
        return result;
    }

    function create(form) {
        return window.QM.postXml("ssl_certificate", { fields: fields(form) }).then(function (answer) {
            if (!answer) return;
            window.QM.showMessage(form.getAttribute("data-done"), "info");
            window.location.assign(form.getAttribute("data-next"));
        });
    }

    function start() {
        var form = document.getElementById("qm-new-certificate");
        if (form) {
            form.addEventListener("submit", function (event) {
                event.preventDefault();
                create(form);
            });
        }
        var list = document.getElementById("qm-certificates");
        if (list) {
            list.addEventListener("submit", function (event) {
                var ids = window.QM.selectedIds(document.getElementById("qm-certificate-list"));
                if (!ids.length) {
                    event.preventDefault();
                    return;
                }
                document.getElementById("qm-selected").value = ids.join(",");
            });
        }
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();

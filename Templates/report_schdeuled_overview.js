// The overview mail's settings: the three settings as setting records and
// the two recipient lists, one address a line, in one posted document. On
// an error the form keeps what was typed.
(function () {
    "use strict";

    function lines(field) {
        return field.value.split(/\r?\n/).map(function (line) {
            return line.trim();
        }).filter(Boolean);
    }

    function start() {
        var form = document.getElementById("qm-overview-form");
        if (!form || !window.QM) return;
        form.addEventListener("submit", function (event) {
            event.preventDefault();
            var setting = function (name, value) {
                return { section: "ScheduledReports", name: name, value: value };
            };
            var data = {
                settings: [
                    setting("Schedule", form.elements.Schedule.value),
                    setting("OverviewGlobalAdmins", form.elements.OverviewGlobalAdmins.checked ? "YES" : "NO"),
                    setting("OverviewDomainAdmins", form.elements.OverviewDomainAdmins.checked ? "YES" : "NO"),
                ],
                lists: {
                    AdditionalRcpts: lines(form.elements.AdditionalRcpts),
                    ExcludedRcpts: lines(form.elements.ExcludedRcpts),
                },
            };
            window.QM.postXml("report_schdeuled_overview", data).then(function (answer) {
                if (answer) window.QM.showMessage(form.getAttribute("data-saved") || "OK", "info");
            });
        });
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();

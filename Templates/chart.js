// Report charts: draws the chart XML of the report pages as inline SVG line,
// multi-line and bar charts, each with its data as a table. A chart is an
// element <figure class="qm-chart" data-qm-chart="address"
// data-qm-chart-kind="line|bar">; the address answers the chart XML.
(function () {
    "use strict";

    var SVG = "http://www.w3.org/2000/svg";
    var PALETTE = ["#500000", "#1d6fa5", "#5f5f5f", "#b34700", "#3d6b2a", "#7a5c00"];
    // The plot's size is fixed; the room left of it and below it grows with
    // the labels of the time axis, so that each one reads whole.
    var WIDTH = 640, LEFT = 64, RIGHT = 24, TOP = 48, PLOT_HEIGHT = 196, FONT = 11, SLANT = Math.PI / 4;
    // The longest a slanted label may be drawn; a longer one is cut with an
    // ellipsis there alone, its point's title and the table keep it whole.
    var LONGEST_LABEL = 180;

    function svg(name, attributes, parent) {
        var element = document.createElementNS(SVG, name);
        Object.keys(attributes || {}).forEach(function (key) {
            element.setAttribute(key, String(attributes[key]));
        });
        if (parent) parent.appendChild(element);
        return element;
    }

    function text(parent, content, attributes) {
        var element = svg("text", attributes, parent);
        element.textContent = content;
        return element;
    }

    function children(parent, name) {
        return Array.prototype.filter.call(parent.childNodes, function (node) {
            return node.nodeType === 1 && node.nodeName === name;
        });
    }

    function colour(value, index) {
        return /^[0-9A-Fa-f]{6}$/.test(value || "") ? "#" + value : PALETTE[index % PALETTE.length];
    }

    // Whether the point's label names its day (an hourly chart's first point
    // and each midnight).
    function dayStart(element) {
        return element.getAttribute("dayStart") === "1";
    }

    // Whether the axis shows the label at `index`: every `every`-th one, and
    // always one that names its day, in place of a plain hour too close to it.
    function labelShown(data, every, index) {
        var days = data.dayStarts || [];
        if (days[index]) return true;
        for (var near = Math.max(0, index - every + 1); near < Math.min(data.labels.length, index + every); ++near) {
            if (near !== index && days[near]) return false;
        }
        return index % every === 0;
    }

    // The chart XML as labels and series of numbers (with drill-down queries).
    function readChart(chart) {
        var data = {
            caption: chart.getAttribute("caption") || "",
            subCaption: chart.getAttribute("subCaption") || "",
            xAxisName: chart.getAttribute("xAxisName") || "",
            yAxisName: chart.getAttribute("yAxisName") || "",
            labels: [],
            dayStarts: [],
            series: [],
            labelStep: Number(chart.getAttribute("labelStep")) || 0,
            scale: readScale(chart),
        };
        var categories = children(chart, "categories")[0];
        if (categories) {
            data.labels = children(categories, "category").map(function (c) {
                return c.getAttribute("label") || "";
            });
            data.dayStarts = children(categories, "category").map(dayStart);
            children(chart, "dataset").forEach(function (set, index) {
                data.series.push({
                    name: set.getAttribute("seriesName") || "",
                    colour: colour(set.getAttribute("color"), index),
                    points: children(set, "set").map(readPoint),
                });
            });
        } else {
            var sets = children(chart, "set");
            data.labels = sets.map(function (s) {
                return s.getAttribute("label") || "";
            });
            data.dayStarts = sets.map(dayStart);
            data.series.push({ name: data.yAxisName, colour: colour(chart.getAttribute("lineColor"), 0), points: sets.map(readPoint) });
            data.labels = data.labels.map(function (label, index) {
                return wholeLabel(label, data.series[0].points[index]);
            });
        }
        return data;
    }

    // A label the report cut short ("jane@example.ne...") whole again from
    // its point's tool text ("jane@example.net, 2"); the chart itself cuts
    // only what does not fit.
    function wholeLabel(label, point) {
        var cut = label.length > 3 && label.slice(-3) === "..." ? label.slice(0, -3) : null;
        var tip = point ? point.tip : "";
        var comma = tip.lastIndexOf(", ");
        if (cut === null || comma < 0) return label;
        var whole = tip.slice(0, comma);
        return whole.indexOf(cut) === 0 ? whole : label;
    }

    // The label as drawn: cut with an ellipsis where it is wider than may be.
    function fitted(label, width, room) {
        if (width <= room) return label;
        var keep = Math.max(1, Math.floor(label.length * room / width) - 1);
        return label.slice(0, keep) + "\u2026";
    }

    // The number-scale units: values are shown in the default unit, or in
    // the next unit each time they reach its factor.
    function readScale(chart) {
        var units = (chart.getAttribute("numberScaleUnit") || "").split(",").filter(Boolean);
        if (!units.length) return null;
        var factors = (chart.getAttribute("numberScaleValue") || "").split(",").map(Number);
        return { unit: chart.getAttribute("defaultNumberScale") || "", units: units, factors: factors };
    }

    function scaled(value, scale) {
        if (!scale) return String(value);
        var unit = scale.unit;
        for (var i = 0; i < scale.units.length && isFinite(scale.factors[i]) && scale.factors[i] > 0; i++) {
            if (Math.abs(value) < scale.factors[i]) break;
            value /= scale.factors[i];
            unit = scale.units[i];
        }
        return String(Math.round(value * 100) / 100) + (unit ? " " + unit : "");
    }

    // A drill-down query as it goes into the address: "%", "#", "+",
    // blanks, control and non-ASCII bytes percent-encoded, everything else
    // as written, so that the message log receives the values unchanged.
    function encodeDrillDown(query) {
        var bytes = new TextEncoder().encode(query);
        var out = "";
        for (var i = 0; i < bytes.length; i++) {
            var b = bytes[i];
            if (b === 0x25 || b === 0x23 || b === 0x2b || b <= 0x20 || b >= 0x7f) {
                out += "%" + (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
            } else {
                out += String.fromCharCode(b);
            }
        }
        return out;
    }

    function drillDownAddress(query) {
        return "Quillmere.dll?view=message_log&" + encodeDrillDown(query);
    }

    window.PAGE = window.PAGE || {};
    window.PAGE.drilldown = function (query) {
        window.location.href = drillDownAddress(query);
    };

    function readPoint(set) {
        var value = Number(set.getAttribute("value"));
        return {
            value: isFinite(value) ? value : 0,
            tip: set.getAttribute("toolText") || set.getAttribute("dvalue") || "",
            // The value in the server's words (a size with its unit), for the table.
            words: set.getAttribute("dvalue") || "",
            query: set.getAttribute("ddown") || "",
        };
    }

    // A round upper bound for the y axis.
    function niceMaximum(value) {
        if (value <= 0) return 1;
        var power = Math.pow(10, Math.floor(Math.log10(value)));
        var steps = [1, 2, 2.5, 5, 10];
        for (var i = 0; i < steps.length; i++) {
            if (steps[i] * power >= value) return steps[i] * power;
        }
        return 10 * power;
    }

    // The y axis' ticks from 0 to its top: four steps, or for whole numbers
    // (message counts) a whole step, so that no tick reads 0.25 messages.
    function axisTicks(largest, whole) {
        var top = niceMaximum(largest);
        var step = top / 4;
        if (whole && step !== Math.floor(step)) {
            // The smallest of 1, 2, 5, 10, 20, 50 ... that is not shorter.
            var factors = [1, 2, 5], power = 1, i = 0;
            var quarter = top / 4;
            step = 1;
            while (step < quarter) {
                i += 1;
                if (i === factors.length) {
                    i = 0;
                    power *= 10;
                }
                step = factors[i] * power;
            }
            top = step * Math.max(1, Math.ceil(largest / step));
        }
        var ticks = [];
        for (var value = 0; value <= top + step / 2; value += step) ticks.push(value);
        return { top: top, ticks: ticks };
    }

    // A point's drill-down opens the message log with its query.
    function linked(parent, point) {
        if (!point.query) return parent;
        var a = svg("a", { href: drillDownAddress(point.query), class: "qm-drilldown" }, parent);
        a.addEventListener("click", function (event) {
            event.preventDefault();
            window.PAGE.drilldown(point.query);
        });
        return a;
    }

    // The widths of the labels as the figure draws them (an estimate where
    // the browser lays nothing out).
    function labelWidths(labels, figure) {
        var probe = svg("svg", { viewBox: "0 0 " + WIDTH + " 100", class: "qm-chart-svg" });
        probe.style.position = "absolute";
        probe.style.visibility = "hidden";
        figure.appendChild(probe);
        var widths = labels.map(function (label) {
            var t = text(probe, label, { class: "qm-label" });
            var measured = typeof t.getComputedTextLength === "function" ? t.getComputedTextLength() : 0;
            return measured > 0 ? measured : label.length * FONT * 0.6;
        });
        figure.removeChild(probe);
        return widths;
    }

    // Where the time axis' labels go: level when each fits its share of
    // the axis, else slanted; the room they take below the axis, and the
    // room left of the plot that the first one needs.
    function axisLayout(data, figure) {
        var every = data.labelStep > 0 ? data.labelStep : Math.max(1, Math.ceil(data.labels.length / 25));
        var shown = data.labels.filter(function (label, index) {
            return labelShown(data, every, index);
        });
        var widths = labelWidths(shown, figure);
        var widest = widths.reduce(function (a, b) {
            return Math.max(a, b);
        }, 0);
        var count = Math.max(data.labels.length, 1);
        var slot = function (left) {
            return (WIDTH - left - RIGHT) / count;
        };
        var level = widest + 6 <= slot(LEFT) * every;
        // Slanted labels are cut where they would be longer than may be.
        var drawn = {};
        shown.forEach(function (label, index) {
            drawn[label] = level ? label : fitted(label, widths[index], LONGEST_LABEL);
        });
        if (!level) {
            widths = widths.map(function (width) {
                return Math.min(width, LONGEST_LABEL);
            });
            widest = Math.min(widest, LONGEST_LABEL);
        }
        var left = LEFT;
        // The first label slants left of its point: the plot moves right
        // until it fits (a wider margin narrows the slots, hence twice).
        for (var round = 0; round < 2 && !level && widths.length; round++) {
            left = Math.max(LEFT, Math.ceil((widths[0] + FONT) * Math.cos(SLANT) - slot(left) / 2 + 6));
        }
        var depth = level ? FONT + 4 : Math.ceil((widest + FONT) * Math.sin(SLANT));
        return { every: every, level: level, left: left, depth: depth, drawn: drawn };
    }

    function draw(data, kind, figure) {
        // With drill-down links inside, the drawing is a group of links, not one picture.
        var links = data.series.some(function (s) {
            return s.points.some(function (p) {
                return p.query;
            });
        });
        var axis = axisLayout(data, figure);
        var left = axis.left;
        var plotWidth = WIDTH - left - RIGHT, plotHeight = PLOT_HEIGHT;
        var labelsBottom = TOP + plotHeight + 12 + axis.depth;
        var titleY = labelsBottom + (data.xAxisName ? 18 : 0);
        var legendY = titleY + 22;
        var height = (data.series.length > 1 ? legendY : titleY) + 10;
        var root = svg("svg", { viewBox: "0 0 " + WIDTH + " " + height, role: links ? "group" : "img", class: "qm-chart-svg" });
        if (links) root.setAttribute("aria-label", data.caption);
        var title = svg("title", {}, root);
        title.textContent = data.caption + (data.subCaption ? " (" + data.subCaption + ")" : "");
        text(root, data.caption, { x: WIDTH / 2, y: 20, "text-anchor": "middle", class: "qm-caption" });
        if (data.subCaption) text(root, data.subCaption, { x: WIDTH / 2, y: 36, "text-anchor": "middle" });

        var largest = 0, whole = true;
        data.series.forEach(function (s) {
            s.points.forEach(function (p) {
                largest = Math.max(largest, p.value);
                if (p.value !== Math.floor(p.value)) whole = false;
            });
        });
        var axisScale = axisTicks(largest, whole);
        var top = axisScale.top;
        var count = Math.max(data.labels.length, 1);
        var y = function (value) {
            return TOP + plotHeight - (value / top) * plotHeight;
        };
        var slot = plotWidth / count;
        var x = function (index) {
            return left + slot * index + slot / 2;
        };

        axisScale.ticks.forEach(function (value) {
            svg("line", { x1: left, x2: left + plotWidth, y1: y(value), y2: y(value), class: "qm-grid" }, root);
            text(root, data.scale ? scaled(value, data.scale) : String(Math.round(value * 100) / 100), { x: left - 6, y: y(value) + 4, "text-anchor": "end" });
        });
        svg("line", { x1: left, x2: left, y1: TOP, y2: TOP + plotHeight, class: "qm-axis" }, root);
        svg("line", { x1: left, x2: left + plotWidth, y1: TOP + plotHeight, y2: TOP + plotHeight, class: "qm-axis" }, root);

        // At most about 25 labels under the axis; every point keeps its title.
        data.labels.forEach(function (label, index) {
            if (!labelShown(data, axis.every, index)) return;
            var lx = x(index), ly = TOP + plotHeight + 14;
            var shown = axis.drawn[label] || label;
            if (axis.level) {
                text(root, shown, { x: lx, y: ly + FONT / 2, "text-anchor": "middle", class: "qm-label" });
            } else {
                var degrees = -SLANT * 180 / Math.PI;
                text(root, shown, { x: lx, y: ly, "text-anchor": "end", transform: "rotate(" + degrees + " " + lx + " " + ly + ")", class: "qm-label" });
            }
        });
        if (data.yAxisName) {
            text(root, data.yAxisName, { x: 14, y: TOP + plotHeight / 2, "text-anchor": "middle", transform: "rotate(-90 14 " + (TOP + plotHeight / 2) + ")" });
        }
        if (data.xAxisName) text(root, data.xAxisName, { x: left + plotWidth / 2, y: titleY, "text-anchor": "middle", class: "qm-axis-title" });

        data.series.forEach(function (series, seriesIndex) {
            if (kind === "bar") {
                var barWidth = Math.max(2, (slot * 0.7) / data.series.length);
                series.points.forEach(function (point, index) {
                    var left = x(index) - (barWidth * data.series.length) / 2 + barWidth * seriesIndex;
                    var bar = svg("rect", { x: left, y: y(point.value), width: barWidth, height: TOP + plotHeight - y(point.value), fill: series.colour, class: "qm-point" }, linked(root, point));
                    svg("title", {}, bar).textContent = (point.tip || data.labels[index] + ": " + scaled(point.value, data.scale));
                });
            } else {
                var coordinates = series.points.map(function (point, index) {
                    return x(index) + "," + y(point.value);
                });
                svg("polyline", { points: coordinates.join(" "), fill: "none", stroke: series.colour, "stroke-width": 2 }, root);
                series.points.forEach(function (point, index) {
                    var dot = svg("circle", { cx: x(index), cy: y(point.value), r: 3.5, fill: series.colour, class: "qm-point" }, linked(root, point));
                    svg("title", {}, dot).textContent = (series.name ? series.name + ", " : "") + data.labels[index] + ": " + scaled(point.value, data.scale);
                });
            }
        });

        if (data.series.length > 1) {
            data.series.forEach(function (series, index) {
                var lx = left + index * 150, ly = legendY;
                svg("rect", { x: lx, y: ly - 9, width: 10, height: 10, fill: series.colour }, root);
                text(root, series.name, { x: lx + 14, y: ly });
            });
        }
        figure.appendChild(root);
        figure.appendChild(dataTable(data, figure.getAttribute("data-qm-table-label") || "Data table"));
    }

    // The same numbers as a table, for screen readers and for copying.
    function dataTable(data, summaryText) {
        var details = document.createElement("details");
        var summary = document.createElement("summary");
        summary.textContent = summaryText;
        details.appendChild(summary);
        var table = document.createElement("table");
        table.className = "qm-table";
        var caption = document.createElement("caption");
        caption.textContent = data.caption;
        table.appendChild(caption);
        var head = table.createTHead().insertRow();
        var corner = document.createElement("th");
        corner.scope = "col";
        corner.textContent = data.xAxisName;
        head.appendChild(corner);
        data.series.forEach(function (series) {
            var th = document.createElement("th");
            th.scope = "col";
            th.textContent = series.name || data.yAxisName;
            head.appendChild(th);
        });
        var body = table.createTBody();
        data.labels.forEach(function (label, index) {
            var row = body.insertRow();
            var th = document.createElement("th");
            th.scope = "row";
            th.textContent = label;
            row.appendChild(th);
            data.series.forEach(function (series) {
                var point = series.points[index];
                // The number the chart plots; the bar's tool text (label and
                // count) would repeat the row's label.
                row.insertCell().textContent = point ? point.words || scaled(point.value, data.scale) : "";
            });
        });
        details.appendChild(table);
        return details;
    }


    // A gauge: "chart" with upperLimit, colorRange/color bands and a value,
    // drawn as a half circle with its bands and a needle.
    function readGauge(chart) {
        var limit = Number(chart.getAttribute("upperLimit")) || 0;
        var range = children(chart, "colorRange")[0];
        var bands = range ? children(range, "color").map(function (c) {
            return { from: Number(c.getAttribute("minValue")) || 0, to: Number(c.getAttribute("maxValue")) || 0 };
        }) : [];
        var valueElement = children(chart, "value")[0];
        var value = valueElement ? Number(valueElement.textContent) : 0;
        return { limit: limit, bands: bands, value: isFinite(value) ? value : 0 };
    }

    function drawGauge(data, figure) {
        var W = 320, H = 200, CX = 160, CY = 170, R = 130, BAND = 26;
        var GAUGE_COLOURS = ["#3d6b2a", "#7a5c00", "#500000"];
        var caption = figure.querySelector("figcaption");
        var label = caption ? caption.textContent : "";
        var root = svg("svg", { viewBox: "0 0 " + W + " " + H, role: "img", class: "qm-chart-svg qm-gauge" });
        svg("title", {}, root).textContent = label + ": " + data.value;
        var angle = function (v) {
            var share = data.limit > 0 ? Math.min(Math.max(v / data.limit, 0), 1) : 0;
            return Math.PI * (1 - share);
        };
        var point = function (a, r) {
            return (CX + r * Math.cos(a)).toFixed(2) + "," + (CY - r * Math.sin(a)).toFixed(2);
        };
        data.bands.forEach(function (band, index) {
            var a1 = angle(band.from), a2 = angle(band.to);
            var d = "M " + point(a1, R) + " A " + R + " " + R + " 0 0 1 " + point(a2, R) +
                " L " + point(a2, R - BAND) + " A " + (R - BAND) + " " + (R - BAND) + " 0 0 0 " + point(a1, R - BAND) + " Z";
            svg("path", { d: d, fill: GAUGE_COLOURS[index % GAUGE_COLOURS.length], class: "qm-band" }, root);
        });
        var a = angle(data.value);
        svg("line", { x1: CX, y1: CY, x2: point(a, R - 6).split(",")[0], y2: point(a, R - 6).split(",")[1], stroke: "#1a1a1a", "stroke-width": 3, class: "qm-needle" }, root);
        svg("circle", { cx: CX, cy: CY, r: 6, fill: "#1a1a1a" }, root);
        text(root, String(data.value), { x: CX, y: CY - 30, "text-anchor": "middle", class: "qm-caption qm-gauge-value" });
        figure.appendChild(root);
        var table = { caption: label, xAxisName: "", yAxisName: label, labels: [label], series: [{ name: label, points: [{ value: data.value, tip: "" }] }] };
        figure.appendChild(dataTable(table, figure.getAttribute("data-qm-table-label") || "Data table"));
    }

    // A bar chart of a range without matching messages holds one bar with
    // an empty label and 0: no item has that label (the reports leave out
    // empty items).
    function isEmptyBars(chart) {
        var sets = children(chart, "set");
        return sets.length === 1 && !sets[0].getAttribute("label") && Number(sets[0].getAttribute("value")) === 0;
    }

    // In place of an empty chart and its table: the chart's title and that
    // the range holds nothing of its kind.
    function sayEmpty(chart, figure) {
        var p = document.createElement("p");
        p.className = "qm-chart-empty";
        var caption = chart.getAttribute("caption") || "";
        var range = chart.getAttribute("subCaption") || "";
        if (caption && range) caption += " (" + range + ")";
        var words = figure.getAttribute("data-qm-empty-text") || "";
        p.textContent = caption && words ? caption + ": " + words : caption || words;
        figure.appendChild(p);
    }

    function load(figure) {
        var address = figure.getAttribute("data-qm-chart");
        fetch(address, { credentials: "same-origin" })
            .then(function (response) {
                return response.text();
            })
            .then(function (body) {
                var xml = new DOMParser().parseFromString(body, "application/xml");
                if (window.QM && !window.QM.handleResults(xml)) return;
                var chart = xml.getElementsByTagName("chart")[0];
                if (!chart) return;
                var kind = figure.getAttribute("data-qm-chart-kind") || "line";
                if (kind === "gauge") drawGauge(readGauge(chart), figure);
                else if (kind === "bar" && isEmptyBars(chart)) sayEmpty(chart, figure);
                else draw(readChart(chart), kind, figure);
                figure.setAttribute("data-qm-drawn", "1");
            });
    }

    window.QMChart = { readChart: readChart, draw: draw, readGauge: readGauge, drawGauge: drawGauge, load: load, encodeDrillDown: encodeDrillDown };

    function start() {
        Array.prototype.forEach.call(document.querySelectorAll("figure[data-qm-chart]"), load);
    }
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
})();

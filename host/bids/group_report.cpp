// group.html: the group level's page, built from the report's parts.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "host/bids/group_level.h"
#include "host/common/output_file.h"
#include "host/outputs/map_writer.h"
#include "host/report/report_parts.h"

namespace velmora::bids {

bool writeGroupReport(const std::string& path, const GroupPage& page, std::string& error)
{
    using report::htmlEscape;
    std::ostringstream html;
    const std::string title = "Velmora group summary: task " + page.task;
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'\">\n"
         << "<title>" << htmlEscape(title) << "</title>\n<style>" << report::kPageStyle << "</style>\n</head>\n<body>\n"
         << "<h1>" << htmlEscape(title) << "</h1>\n"
         << "<p>Values per " << (page.units == "brain" ? "participant (median over the mask's voxels)" : "region")
         << "; the red line is the median over participants. Group maps: " << page.included.size()
         << " participant analyses on the common grid.</p>\n";
    if (!page.leftOut.empty()) {
        html << "<p class=\"missing\">Left out of the group maps:</p>\n<ul>\n";
        for (const std::string& l : page.leftOut)
            html << "<li>" << htmlEscape(l) << "</li>\n";
        html << "</ul>\n";
    }
    for (size_t m = 0; m < page.measures.size(); m++) {
        const std::string& measure = page.measures[m];
        const std::string units = cli::mapUnits(measure);
        html << "<h2>" << htmlEscape(measure) << "</h2>\n<div class=\"plots\">\n<figure>";
        report::TrialPlotData plot;
        plot.title = measure + ": every participant";
        plot.units = units;
        plot.regionNames = page.regions;
        plot.values = page.values[m];
        plot.means = page.medians[m];
        plot.halfWidths.assign(page.regions.size(), -1.0);
        html << report::trialPlotSvg(plot)
             << "<figcaption>Dots: participants; line: their median.</figcaption></figure>\n";
        if (m < page.medianMaps.size()) {
            const std::vector<float>& values = page.medianMaps[m];
            double lo = INFINITY, hi = -INFINITY;
            for (float v : values)
                if (v > 0 && std::isfinite(v)) {
                    lo = std::min(lo, double(v));
                    hi = std::max(hi, double(v));
                }
            if (!(hi >= lo))
                lo = hi = 0;
            const report::MontageImage image = report::renderMontage(values, page.countMap, int(page.grid.nx),
                                                                     int(page.grid.ny), int(page.grid.nz), lo, hi);
            std::vector<uint8_t> png;
            std::string pngError;
            if (report::encodePng(image, png, pngError)) {
                html << "<figure><img class=\"montage\" width=\"" << image.width << "\" height=\"" << image.height
                     << "\" alt=\"group median " << htmlEscape(measure) << "\" src=\"data:image/png;base64,"
                     << report::base64(png) << "\">" << report::colourBarSvg(lo, hi, units)
                     << "<figcaption>Group median map, axial slices; voxels where no participant has an estimate are "
                        "not coloured.</figcaption></figure>\n";
            } else {
                html << "<p class=\"missing\">" << htmlEscape(pngError) << "</p>\n";
            }
        }
        html << "</div>\n";
    }
    html << "</body>\n</html>\n";

    if (!host::writeFileAtomically(path, html.str())) {
        error = "cannot write the file";
        return false;
    }
    return true;
}

}  // namespace velmora::bids

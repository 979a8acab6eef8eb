<?xml version="1.0" encoding="UTF-8"?>
<!-- The nightly overview mail: a few facts and the good-versus-junk mail of
     the seven days before today, drawn as a table with inline-styled bars
     (no script, no pictures to fetch). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:template match="/root">
    <xsl:variable name="chart" select="chart"/>
    <xsl:variable name="largest">
      <xsl:for-each select="$chart/dataset/set">
        <xsl:sort select="@value" data-type="number" order="descending"/>
        <xsl:if test="position() = 1"><xsl:value-of select="@value"/></xsl:if>
      </xsl:for-each>
    </xsl:variable>
    <subject>[$Quillmere overview$] <xsl:value-of select="CurrentDate"/></subject>
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>[$Quillmere overview$]</title>
      </head>
      <body style="font-family: sans-serif; font-size: 10pt">
        <p><img src="QM:LOGO_MAIN" alt="Quillmere"/></p>
        <h3><xsl:value-of select="$chart/@caption"/></h3>
        <p><xsl:value-of select="$chart/@subCaption"/></p>
        <xsl:if test="Global = '1'">
          <p>
            <xsl:text>[$Domains$]: </xsl:text><xsl:value-of select="DomainCount"/>
            <xsl:text>, [$Users$]: </xsl:text><xsl:value-of select="UserCount"/>
          </p>
        </xsl:if>
        <table cellpadding="3" cellspacing="0" border="0" id="overview">
          <tr>
            <th align="left"><xsl:value-of select="$chart/@xAxisName"/></th>
            <th align="left"><xsl:value-of select="$chart/@yAxisName"/></th>
          </tr>
          <xsl:for-each select="$chart/categories/category">
            <xsl:variable name="index" select="position()"/>
            <tr class="day">
              <td valign="top"><xsl:value-of select="@label"/></td>
              <td>
                <xsl:for-each select="$chart/dataset">
                  <xsl:variable name="value" select="number(set[position() = $index]/@value)"/>
                  <xsl:variable name="width">
                    <xsl:choose>
                      <xsl:when test="number($largest) &gt; 0 and $value &gt; 0"><xsl:value-of select="round(300 * $value div number($largest)) + 1"/></xsl:when>
                      <xsl:otherwise>1</xsl:otherwise>
                    </xsl:choose>
                  </xsl:variable>
                  <div style="white-space: nowrap">
                    <span style="display: inline-block; height: 10px; width: {$width}px; background-color: #{translate(@color, translate(@color, '0123456789abcdefABCDEF', ''), '')}"></span>
                    <xsl:text> </xsl:text>
                    <xsl:value-of select="@seriesName"/>
                    <xsl:text>: </xsl:text>
                    <xsl:value-of select="set[position() = $index]/@value"/>
                  </div>
                </xsl:for-each>
              </td>
            </tr>
          </xsl:for-each>
        </table>
        <p><a href="{LoginPageURL}">[$Open the administration site$]</a></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>

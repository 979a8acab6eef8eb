<?xml version="1.0" encoding="UTF-8"?>
<!-- The main frame: header, menu and the work area that shows the page the
     caller asked for (rightpane) or the dashboard. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Administration$]</xsl:with-param>
      <xsl:with-param name="shape">full</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="pane"><xsl:call-template name="qm-pane-address"/></xsl:variable>
    <iframe class="qm-pane" name="rightpane" id="rightpane" title="[$Work area$]" src="{$pane}"></iframe>
  </xsl:template>

  <!-- The right pane only when it is an address on this server: no scheme,
       no "//" or backslash, no blank or control character that a browser
       would drop before reading a scheme. Anything else shows the dashboard. -->
  <xsl:template name="qm-pane-address">
    <xsl:variable name="pane" select="string(/root/rightpane)"/>
    <xsl:variable name="path" select="substring-before(concat(substring-before(concat(substring-before(concat($pane, '?'), '?'), '#'), '#'), '/'), '/')"/>
    <xsl:choose>
      <xsl:when test="$pane = ''
                      or contains($path, ':')
                      or starts-with($pane, '//')
                      or contains($pane, '\')
                      or translate($pane, '&#9;&#10;&#13; ', '') != $pane">Quillmere.dll?view=dashboard</xsl:when>
      <xsl:otherwise><xsl:value-of select="$pane"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>

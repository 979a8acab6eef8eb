<?xml version="1.0" encoding="UTF-8"?>
<!-- The dashboard: the first page of the work area. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/status.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Dashboard$]</xsl:with-param>
      <xsl:with-param name="scripts">chart.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p class="qm-welcome">
      <xsl:text>[$Welcome$], </xsl:text>
      <strong><xsl:value-of select="Access/Email"/></strong>
    </p>
    <xsl:call-template name="qm-server-status"/>
    <xsl:if test="Access/IsAdmin = '1' or Access/IsGlobalAdmin = '1'">
      <section class="qm-small-charts" aria-label="[$Reports$]">
        <figure class="qm-chart qm-small-chart" id="qm-dashboard-inbound" data-qm-chart-kind="line" data-qm-table-label="[$Data table$]"
                data-qm-chart="Quillmere.dll?view=reports&amp;Type=Inbound&amp;Dashboard=1&amp;Chart=1&amp;Results=1">
          <figcaption>[$Inbound messages$]</figcaption>
        </figure>
        <figure class="qm-chart qm-small-chart" id="qm-dashboard-recipients" data-qm-chart-kind="bar" data-qm-table-label="[$Data table$]"
                data-qm-empty-text="[$no messages of this kind in this range.$]"
                data-qm-chart="Quillmere.dll?view=reports&amp;Type=Recipients&amp;Dashboard=1&amp;Chart=1&amp;Results=1">
          <figcaption>[$Top recipients$]</figcaption>
        </figure>
      </section>
    </xsl:if>
    <xsl:call-template name="qm-settings-table">
      <xsl:with-param name="settings" select="Settings[@type = 'UserOptions']"/>
      <xsl:with-param name="caption">[$Your options$]</xsl:with-param>
      <xsl:with-param name="id">qm-own-options</xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>

<?xml version="1.0" encoding="UTF-8"?>
<!-- Import domains from a CSV file (global administrators). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="csv/import.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Import domains$]</xsl:with-param>
      <xsl:with-param name="scripts">csv_import.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-csv-import">
      <xsl:with-param name="view">domain_import</xsl:with-param>
      <xsl:with-param name="hint">[$The first line names the columns: Domain, MaxUsers.$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
